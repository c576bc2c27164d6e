"""Writes small models with random weights in the servers' real file formats.

    tiny_models.py LLAMA_TOOLS OUT_DIR

LLAMA_TOOLS holds the llama.cpp tree's model tools: its gguf-py package and a
vocabulary file (scripts/build-servers --llama-tools). Writes
OUT_DIR/tiny-llama.gguf (llama architecture, two layers, the byte-level BPE
vocabulary of one of the llama tree's test vocabularies) and OUT_DIR/ggml-tiny-random.bin (whisper.cpp's
ggml layout, one encoder and one decoder layer, multilingual vocabulary).
The weights are seeded, so the files are the same on every run.
"""
import os
import struct
import sys

import numpy as np

LLAMA_TOOLS, OUT_DIR = sys.argv[1], sys.argv[2]
sys.path.insert(0, os.path.join(LLAMA_TOOLS, "gguf-py"))
import gguf  # noqa: E402

rng = np.random.default_rng(20261216)


def field_value(reader, key):
    f = reader.fields[key]
    if f.types[0] == gguf.GGUFValueType.ARRAY:
        if f.types[-1] == gguf.GGUFValueType.STRING:
            return [bytes(f.parts[i]) for i in f.data]
        return [f.parts[i].tolist()[0] for i in f.data]
    if f.types[0] == gguf.GGUFValueType.STRING:
        return bytes(f.parts[f.data[0]]).decode()
    return f.parts[f.data[0]].tolist()[0]


def tiny_llama(path):
    vocab = gguf.GGUFReader(os.path.join(LLAMA_TOOLS, "models", "ggml-vocab-deepseek-coder.gguf"))
    n_vocab = len(vocab.fields["tokenizer.ggml.tokens"].data)
    n_embd, n_ff, n_head, n_head_kv, n_layer = 64, 128, 4, 2, 2
    head_dim = n_embd // n_head

    w = gguf.GGUFWriter(path, "llama")
    w.add_name("clipwren tiny random llama")
    w.add_context_length(32768)
    w.add_embedding_length(n_embd)
    w.add_feed_forward_length(n_ff)
    w.add_block_count(n_layer)
    w.add_head_count(n_head)
    w.add_head_count_kv(n_head_kv)
    w.add_rope_dimension_count(head_dim)
    w.add_layer_norm_rms_eps(1e-5)
    w.add_vocab_size(n_vocab)
    w.add_file_type(gguf.LlamaFileType.MOSTLY_F16)
    # The tokenizer as it stands in the vocabulary file; no chat template, so
    # the server uses its default one.
    for key, f in vocab.fields.items():
        if not key.startswith("tokenizer."):
            continue
        if f.types[0] == gguf.GGUFValueType.ARRAY:
            w.add_key_value(key, field_value(vocab, key), f.types[0], f.types[-1])
        else:
            w.add_key_value(key, field_value(vocab, key), f.types[0])

    def weight(rows, cols):
        return (rng.standard_normal((rows, cols)) * 0.05).astype(np.float16)

    def norm(n):
        return np.ones(n, dtype=np.float32)

    w.add_tensor("token_embd.weight", weight(n_vocab, n_embd))
    for i in range(n_layer):
        b = f"blk.{i}."
        w.add_tensor(b + "attn_norm.weight", norm(n_embd))
        w.add_tensor(b + "attn_q.weight", weight(n_embd, n_embd))
        w.add_tensor(b + "attn_k.weight", weight(n_head_kv * head_dim, n_embd))
        w.add_tensor(b + "attn_v.weight", weight(n_head_kv * head_dim, n_embd))
        w.add_tensor(b + "attn_output.weight", weight(n_embd, n_embd))
        w.add_tensor(b + "ffn_norm.weight", norm(n_embd))
        w.add_tensor(b + "ffn_gate.weight", weight(n_ff, n_embd))
        w.add_tensor(b + "ffn_up.weight", weight(n_ff, n_embd))
        w.add_tensor(b + "ffn_down.weight", weight(n_embd, n_ff))
    w.add_tensor("output_norm.weight", norm(n_embd))
    # Only words of printable ASCII (byte-level pieces, "\u0120" standing for
    # the space) get weight in the output, so that the random text stays
    # well-formed UTF-8 whatever the sampler picks.
    tokens = [bytes(vocab.fields["tokenizer.ggml.tokens"].parts[i]).decode("utf-8", "replace")
              for i in vocab.fields["tokenizer.ggml.tokens"].data]
    types = field_value(vocab, "tokenizer.ggml.token_type")
    plain = np.array([t == 1 and all(33 <= ord(c) <= 126 or c == "\u0120" for c in tok)
                      for tok, t in zip(tokens, types)])
    output = (rng.standard_normal((n_vocab, n_embd)) * 0.5).astype(np.float16)
    output[~plain] = 0
    w.add_tensor("output.weight", output)
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()


def tiny_whisper(path):
    # hparams: multilingual vocabulary (51865), the real audio context and mel
    # bands, a 64-wide model with one layer on each side, and a short text
    # context, which bounds the (random) words decoded per window.
    n_vocab, n_audio_ctx, n_state, n_head, n_text_ctx, n_mels = 51865, 1500, 64, 2, 32, 80
    n_fft = 201
    out = open(path + ".part", "wb")
    out.write(struct.pack("<I", 0x67676D6C))
    out.write(struct.pack("<11i", n_vocab, n_audio_ctx, n_state, n_head, 1, n_text_ctx, n_state, n_head, 1,
                          n_mels, 1))
    out.write(struct.pack("<2i", n_mels, n_fft))
    out.write((rng.random((n_mels, n_fft)) * 0.02).astype("<f4").tobytes())
    # The text tokens of the byte-level vocabulary; whisper.cpp adds the special ones.
    out.write(struct.pack("<i", 50257))
    # The printable ASCII characters and the space (the decoder looks some up by
    # text), then made-up words.
    words = [bytes([c]) for c in range(33, 127)] + [b" "]
    words += [b" w%d" % i for i in range(len(words), 50256)] + [b"<|endoftext|>"]
    for word in words:
        out.write(struct.pack("<I", len(word)) + word)

    def tensor(name, shape, f16):
        # shape is the array's (outer first); the file gives ggml's order, inner first.
        data = rng.standard_normal(shape) * 0.05
        if name.endswith("ln.weight") or name.endswith("ln_post.weight") or name.endswith("_ln.weight"):
            data = np.ones(shape)
        data = data.astype("<f2" if f16 else "<f4")
        enc = name.encode()
        out.write(struct.pack("<3i", len(shape), len(enc), 1 if f16 else 0))
        out.write(struct.pack("<%di" % len(shape), *reversed(shape)))
        out.write(enc)
        out.write(data.tobytes())

    s = n_state
    tensor("encoder.positional_embedding", (n_audio_ctx, s), False)
    tensor("encoder.conv1.weight", (s, n_mels, 3), True)
    tensor("encoder.conv1.bias", (s, 1), False)
    tensor("encoder.conv2.weight", (s, s, 3), True)
    tensor("encoder.conv2.bias", (s, 1), False)
    tensor("encoder.ln_post.weight", (s,), False)
    tensor("encoder.ln_post.bias", (s,), False)
    tensor("decoder.positional_embedding", (n_text_ctx, s), False)
    tensor("decoder.token_embedding.weight", (n_vocab, s), True)
    tensor("decoder.ln.weight", (s,), False)
    tensor("decoder.ln.bias", (s,), False)

    def block(prefix, attns):
        tensor(prefix + "mlp_ln.weight", (s,), False)
        tensor(prefix + "mlp_ln.bias", (s,), False)
        tensor(prefix + "mlp.0.weight", (4 * s, s), True)
        tensor(prefix + "mlp.0.bias", (4 * s,), False)
        tensor(prefix + "mlp.2.weight", (s, 4 * s), True)
        tensor(prefix + "mlp.2.bias", (s,), False)
        for a in attns:
            tensor(prefix + a + "_ln.weight", (s,), False)
            tensor(prefix + a + "_ln.bias", (s,), False)
            tensor(prefix + a + ".query.weight", (s, s), True)
            tensor(prefix + a + ".query.bias", (s,), False)
            tensor(prefix + a + ".key.weight", (s, s), True)
            tensor(prefix + a + ".value.weight", (s, s), True)
            tensor(prefix + a + ".value.bias", (s,), False)
            tensor(prefix + a + ".out.weight", (s, s), True)
            tensor(prefix + a + ".out.bias", (s,), False)

    block("encoder.blocks.0.", ["attn"])
    block("decoder.blocks.0.", ["attn", "cross_attn"])
    out.close()
    os.replace(path + ".part", path)


os.makedirs(OUT_DIR, exist_ok=True)
tiny_llama(os.path.join(OUT_DIR, "tiny-llama.gguf.part"))
os.replace(os.path.join(OUT_DIR, "tiny-llama.gguf.part"), os.path.join(OUT_DIR, "tiny-llama.gguf"))
tiny_whisper(os.path.join(OUT_DIR, "ggml-tiny-random.bin"))
