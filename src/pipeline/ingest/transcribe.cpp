/*
 * Produces the job's transcript from the first source that has one: the caption file, a transcript
 * kept from an earlier attempt, or speech recognition of audio.wav. For recognition the samples
 * are cut at quiet spots, each piece is sent to a local whisper server as its own WAV file, and
 * the times in the replies are shifted back onto the whole video's timeline. The segments go to
 * the database first and to transcript.json afterwards. If the database fails, a transcript that
 * did not come from captions is set aside for the retry.
 */
#include "pipeline/ingest/transcribe.hpp"

#include <sched.h>

#include <nlohmann/json.hpp>

#include "jobs/events.hpp"
#include "jobs/runner.hpp"
#include "models/mod.hpp"
#include "pipeline/mod.hpp"
#include "pipeline/ingest/probe.hpp"
#include "pipeline/ingest/transcript_json.hpp"
#include "sidecar/server.hpp"
#include "util/http.hpp"
#include "util/json.hpp"
#include "util/files.hpp"
#include "util/unicode.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <thread>
#include <limits>

namespace clipwren::pipeline::ingest::transcribe {

namespace tx = pipeline::ingest::transcript;

// --- audio ------------------------------------------------------------------------

namespace {

// The bytes pass through unsigned char because a plain char may be negative and would then fill
// the upper bits with ones. The caller makes sure that four bytes exist at the position.
uint32_t le32(std::string_view b, std::size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

// Writes the low byte first whatever the machine's own byte order, as WAV requires.
void put32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put16(std::string& out, uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}

}  // namespace

// Walks the RIFF chunks up to "data" and passes over the others, including the format. The samples
// are taken as 16-bit, and later code treats them as one channel at kSampleRate, so the audio must
// already be in that form.
Result<std::vector<int16_t>, std::string> wav_samples(std::string_view bytes) {
    if (bytes.size() < 12 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE") {
        return err(std::string("not a WAV file"));
    }
    std::size_t pos = 12;
    // A chunk starts with a four-byte name and a four-byte size, so fewer than 8 bytes left cannot
    // hold another one.
    while (pos + 8 <= bytes.size()) {
        std::string_view id = bytes.substr(pos, 4);
        uint64_t size = le32(bytes, pos + 4);
        std::size_t body = pos + 8;
        if (id == "data") {
            // A program that writes to a pipe cannot know the length beforehand and may state a
            // huge one, so the size is limited to the bytes present. An odd last byte is dropped
            // by the division.
            std::size_t end = static_cast<std::size_t>(std::min<uint64_t>(body + size, bytes.size()));
            std::size_t count = (end - body) / 2;
            std::vector<int16_t> samples(count);
            for (std::size_t i = 0; i < count; ++i) {
                auto lo = static_cast<unsigned char>(bytes[body + 2 * i]);
                auto hi = static_cast<unsigned char>(bytes[body + 2 * i + 1]);
                samples[i] = static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
            }
            return samples;
        }
        // RIFF pads chunks to an even length: a size of 5 takes up 6 bytes. The sum is made in 64
        // bits so that a large size cannot wrap round and move pos backwards.
        uint64_t next = body + size + (size % 2);
        if (next > bytes.size()) break;
        pos = static_cast<std::size_t>(next);
    }
    return err(std::string("WAV file has no audio data"));
}

// Splits the samples into half-open ranges that follow each other without gap or overlap, cutting
// where the sound is weakest near each chunk's nominal end so that words are less likely to be
// split. The search distance must not exceed the chunk length, or nominal - w would wrap below
// zero.
std::vector<std::pair<std::size_t, std::size_t>> chunk_ranges(const std::vector<int16_t>& samples,
                                                              int chunk_seconds, int search_seconds) {
    constexpr std::size_t kWindow = 800;
    const std::size_t n = samples.size();
    const std::size_t c = static_cast<std::size_t>(chunk_seconds) * kSampleRate;
    const std::size_t w = static_cast<std::size_t>(search_seconds) * kSampleRate;
    // With 300 and 10 seconds, audio of up to 310 seconds stays in one piece. It also means that
    // the first pass of the loop below has enough samples.
    if (n <= c + w) return {{0, n}};

    std::vector<std::size_t> cuts{0};
    std::size_t nominal = c;
    do {
        // Keeps the last window inside the samples when the search reaches the end of the audio.
        std::size_t limit = std::min(nominal + w, n - kWindow);
        std::size_t cut = nominal;
        uint64_t best = std::numeric_limits<uint64_t>::max();
        for (std::size_t start = nominal - w; start < limit; start += kWindow) {
            // The loudness of a window is the sum of its absolute sample values. Widening to 32
            // bits first matters for -32768, whose absolute value does not fit in 16 bits.
            uint64_t energy = 0;
            for (std::size_t i = start; i < start + kWindow; ++i) {
                energy += static_cast<uint64_t>(std::abs(static_cast<int32_t>(samples[i])));
            }
            // Strictly less, so among equally quiet windows, as in full silence, the earliest one
            // is taken. The cut falls in its middle.
            if (energy < best) {
                best = energy;
                cut = start + kWindow / 2;
            }
        }
        cuts.push_back(cut);
        // The next chunk is measured from the real cut and not from a multiple of the chunk
        // length, so earlier shifts do not add up. 700 seconds are cut near 300 and near 600,
        // leaving about 100 for the last range.
        nominal = cut + c;
    } while (nominal + w < n);
    cuts.push_back(n);

    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) ranges.emplace_back(cuts[i], cuts[i + 1]);
    // A last piece under five seconds joins the one before it. Audio of 311 seconds cut at 309
    // would leave 2 seconds, so it ends up as a single range after all.
    if (ranges.size() >= 2 && ranges.back().second - ranges.back().first < 5 * kSampleRate) {
        ranges.pop_back();
        ranges.back().second = n;
    }
    return ranges;
}

// Builds a complete WAV file in memory for one request. The length fields have 32 bits, so the
// caller must pass pieces well below 4 GB, as chunk_ranges does.
std::string wav_bytes(const int16_t* samples, std::size_t count) {
    std::string out;
    out.reserve(44 + 2 * count);
    const auto data_len = static_cast<uint32_t>(2 * count);
    out += "RIFF";
    // The RIFF size counts what follows it: 36 more header bytes and the samples.
    put32(out, data_len + 36);
    out += "WAVEfmt ";
    // The format chunk, 16 bytes long: PCM, one channel, the sample rate, bytes per second, bytes
    // per sample and bits per sample.
    put32(out, 16);
    put16(out, 1);
    put16(out, 1);
    put32(out, kSampleRate);
    put32(out, kSampleRate * 2);
    put16(out, 2);
    put16(out, 16);
    out += "data";
    put32(out, data_len);
    for (std::size_t i = 0; i < count; ++i) put16(out, static_cast<uint16_t>(samples[i]));
    return out;
}

namespace {

// Signed overflow is undefined in C++, so the sum is checked. It can overflow only when both
// numbers have the same sign, so the sign of b tells which limit to return.
int64_t add_saturating(int64_t a, int64_t b) {
    int64_t r = 0;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return r;
}

}  // namespace

// The server counts time from the start of the piece it was sent, and offset_ms moves it to the
// video's timeline: with an offset of 300000, a start of 1.5 seconds becomes 301500. A segment
// with blank text is dropped along with its words.
std::vector<writing::transcript::Segment> to_segments(const std::vector<WhisperSegment>& segments, int64_t offset_ms) {
    std::vector<writing::transcript::Segment> out;
    for (const auto& s : segments) {
        std::string_view text = unicode::trim(s.text);
        if (text.empty()) continue;
        writing::transcript::Segment seg{add_saturating(offset_ms, text::round_ms(s.start * 1000.0)),
                        add_saturating(offset_ms, text::round_ms(s.end * 1000.0)), std::string(text), {}};
        for (const auto& w : s.words) {
            std::string_view word = unicode::trim(w.word);
            if (word.empty()) continue;
            seg.words.push_back({add_saturating(offset_ms, text::round_ms(w.start * 1000.0)),
                                 add_saturating(offset_ms, text::round_ms(w.end * 1000.0)), std::string(word)});
        }
        out.push_back(std::move(seg));
    }
    return out;
}

// --- replies -------------------------------------------------------------------------

namespace {

using json::Error;
using json::Reader;
using json::Value;

// The member pointer lets words and segments share one reader for their start and end; read_text
// does the same for their text.
template <class R>
Result<void, Error> read_seconds(const Reader& r, const Value& v, double R::*field, R& out) {
    CW_TRY_ASSIGN(out.*field, json::read_f64(r, v));
    return ok_v;
}

template <class R>
Result<void, Error> read_text(const Reader& r, const Value& v, std::string R::*field, R& out) {
    CW_TRY_ASSIGN(out.*field, json::read_string(r, v));
    return ok_v;
}

const json::Field<WhisperWord> kWordFields[] = {
    {{"word", true, true}, [](const Reader& r, const Value& v, WhisperWord& w) { return read_text(r, v, &WhisperWord::word, w); }},
    {{"start", true, true}, [](const Reader& r, const Value& v, WhisperWord& w) { return read_seconds(r, v, &WhisperWord::start, w); }},
    {{"end", true, true}, [](const Reader& r, const Value& v, WhisperWord& w) { return read_seconds(r, v, &WhisperWord::end, w); }},
};

Result<void, Error> read_word(const Reader& r, const Value& v, WhisperWord& w) {
    return json::read_record(r, v, "WhisperWord", kWordFields, w);
}

// A segment's own times and those of its words are both in seconds; they become milliseconds only
// in to_segments.
const json::Field<WhisperSegment> kSegmentFields[] = {
    {{"text", true, true},
     [](const Reader& r, const Value& v, WhisperSegment& s) { return read_text(r, v, &WhisperSegment::text, s); }},
    {{"start", true, true},
     [](const Reader& r, const Value& v, WhisperSegment& s) { return read_seconds(r, v, &WhisperSegment::start, s); }},
    {{"end", true, true},
     [](const Reader& r, const Value& v, WhisperSegment& s) { return read_seconds(r, v, &WhisperSegment::end, s); }},
    {{"words", false, false},
     [](const Reader& r, const Value& v, WhisperSegment& s) -> Result<void, Error> {
         CW_TRY_ASSIGN(s.words, tx::read_list<WhisperWord>(r, v, read_word));
         return ok_v;
     }},
};

Result<void, Error> read_segment(const Reader& r, const Value& v, WhisperSegment& s) {
    return json::read_record(r, v, "WhisperSegment", kSegmentFields, s);
}

const json::Field<WhisperResponse> kResponseFields[] = {
    {{"language", false, false},
     [](const Reader& r, const Value& v, WhisperResponse& w) -> Result<void, Error> {
         CW_TRY_ASSIGN(w.language, json::read_optional<std::string>(r, v, json::read_string));
         return ok_v;
     }},
    {{"segments", false, false},
     [](const Reader& r, const Value& v, WhisperResponse& w) -> Result<void, Error> {
         CW_TRY_ASSIGN(w.segments, tx::read_list<WhisperSegment>(r, v, read_segment));
         return ok_v;
     }},
};

}  // namespace

// Gives either a complete reply or the problem text, which recognise reports as a transient error.
Result<WhisperResponse, std::string> WhisperResponse::read_json(std::string_view body) {
    auto r = json::read_text<WhisperResponse>(body, [](const Reader& rd, const Value& v) -> json::JsonResult<WhisperResponse> {
        WhisperResponse w;
        CW_TRY(json::read_record(rd, v, "WhisperResponse", kResponseFields, w));
        return w;
    });
    if (!r.ok()) return err(r.error().text());
    return std::move(r).value();
}

// --- speech recognition -------------------------------------------------------------

namespace fs = std::filesystem;

namespace {

// Lengths in seconds. The chunk length also sets how often progress moves, as it is reported once
// per chunk; the search reaches this far to either side of a chunk's nominal end.
constexpr int kChunkSeconds = 300;
constexpr int kSearchSeconds = 10;

// Sample number 300 * kSampleRate gives 300000. The arithmetic is done in whole numbers, so later
// chunks of a long video do not drift.
int64_t offset_ms(std::size_t first_sample) {
    // Exact: half milliseconds round away from zero.
    return static_cast<int64_t>((static_cast<uint64_t>(first_sample) * 1000 + kSampleRate / 2) / kSampleRate);
}

}  // namespace

// Sends the chunks one after another, so the segments come out in time order. A failure on any
// chunk gives up the segments collected so far, and a new attempt starts from the first one.
Result<writing::transcript::Transcript, StageError> recognise(StageCtx& ctx, const SpeechRequest& request,
                                             const std::vector<int16_t>& samples) {
    std::optional<std::string> detected;
    std::vector<writing::transcript::Segment> collected;
    const auto ranges = chunk_ranges(samples, kChunkSeconds, kSearchSeconds);
    for (const auto& [first, last] : ranges) {
        if (ctx.stop_requested()) return err(StageError::interrupted());
        http::Request req;
        req.method = http::Method::post;
        req.url = request.base_url + "/inference";
        req.form.push_back(http::FormPart::from_data("file", wav_bytes(samples.data() + first, last - first),
                                                     "chunk.wav", "audio/wav"));
        req.form.push_back(http::FormPart::text("response_format", "verbose_json"));
        req.form.push_back(http::FormPart::text("temperature", "0.0"));
        req.form.push_back(http::FormPart::text("language", request.language));
        // Half an hour for one chunk of about five minutes leaves room for a slow processor.
        req.total_timeout = std::chrono::seconds(1800);
        // A pause or cancel drops the request at once instead of waiting for the reply.
        req.cancelled = [&ctx] { return ctx.stop_requested(); };
        auto reply = http::send(req);
        if (!reply.ok()) {
            // Reported as interrupted only if a stop was really asked for; an aborted request for
            // another reason stays a transient failure.
            if (reply.error().kind == http::ErrorKind::aborted && ctx.stop_requested()) {
                return err(StageError::interrupted());
            }
            return err(StageError::transient("speech recognition request failed: " + reply.error().message));
        }
        if (reply->status < 200 || reply->status > 299) {
            return err(StageError::transient("speech recognition failed (HTTP " + http::status_text(reply->status) + ")"));
        }
        auto parsed = WhisperResponse::read_json(reply->body);
        if (!parsed.ok()) return err(StageError::transient("unexpected speech recognition reply: " + parsed.error()));
        auto segments = to_segments(parsed->segments, offset_ms(first));
        // The first chunk that names a language decides for the whole transcript; a different
        // answer from a later chunk is ignored.
        if (!detected && parsed->language) detected = parsed->language;
        // Has to come before the move below, which takes the texts out of these segments.
        for (const auto& s : segments) {
            ctx.events->transcript_segment({ctx.job.id, s.start_ms, s.end_ms, s.text});
        }
        collected.insert(collected.end(), std::make_move_iterator(segments.begin()),
                         std::make_move_iterator(segments.end()));
        // last is the end of this chunk, so the final chunk reports exactly 1.0. The division
        // relies on whisper having refused empty audio.
        ctx.report(static_cast<double>(last) / static_cast<double>(samples.size()),
                   std::to_string(collected.size()) + " segments");
    }
    // If no reply named a language, the requested one is recorded, which may be the word "auto".
    return writing::transcript::Transcript{"whisper", detected ? detected : std::optional<std::string>(request.language),
                          std::move(collected)};
}

// Prepares everything recognition needs, with the cheap checks first: the model file and the audio
// are looked at before a server is started.
Result<writing::transcript::Transcript, StageError> whisper(PipelineRunner& runner, StageCtx& ctx) {
    auto model = models::find_whisper_model(runner.data_dir());
    if (!model) {
        return err(StageError::fatal(
            "No speech recognition model is installed yet. Download one in AI Model."));
    }
    std::vector<int16_t> samples;
    {
        // The block frees the raw file bytes before the long recognition begins; only the decoded
        // samples are kept.
        auto bytes = files::read_bytes(ctx.dir / "audio.wav");
        if (!bytes.ok()) return err(StageError::fatal("audio.wav is missing: " + bytes.error()));
        auto parsed = wav_samples(bytes.value());
        if (!parsed.ok()) return err(StageError::fatal(parsed.error()));
        samples = std::move(parsed).value();
    }
    if (samples.empty()) return err(StageError::fatal("The audio track is empty."));
    ctx.report(0.0, "Loading speech model\u2026");

    // The processors this program may run on (its CPU affinity), not all the machine has.
    cpu_set_t set;
    CPU_ZERO(&set);
    unsigned cpus = ::sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set))
                                                                   : std::thread::hardware_concurrency();
    // hardware_concurrency may answer 0 when it does not know, hence the default of 4. Otherwise 2
    // processors give 2 threads and 16 give 8.
    unsigned threads = cpus == 0 ? 4 : std::min(cpus, 8u);
    auto lease = runner.servers()->ensure(sidecar::Sidecar::whisper_server,
                                          {"-m", model->string(), "-t", std::to_string(threads)}, "/", false,
                                          [&ctx] { return ctx.stop_requested(); });
    if (!lease.ok()) {
        // A stop makes the wait for the server fail as well, so it is checked first; otherwise a
        // pause would be reported as a failure.
        if (ctx.stop_requested()) return err(StageError::interrupted());
        return err(StageError::transient(lease.error()));
    }

    SpeechRequest request{lease->base_url, "auto"};
    // Whisper models with ".en." in their file name know only English, so this comes before the
    // job's own language option. Without either, the server is asked to detect the language.
    if (model->filename().string().find(".en.") != std::string::npos) {
        request.language = "en";
    } else if (ctx.job.options.language) {
        request.language = *ctx.job.options.language;
    }
    return recognise(ctx, request, samples);
}

// --- the stage -------------------------------------------------------------------------

namespace {

// A speech transcript whose rows could not be stored is kept in the job's
// folder for the retry, so the recognition (and its live events) is not
// repeated; the next run takes it.
constexpr std::string_view kPendingFile = "transcript.pending.json";

// The file is removed once it has been read, even if its content is unusable, so a damaged one
// cannot come back on each attempt. If the database fails again, run writes it anew.
std::optional<writing::transcript::Transcript> take_pending(const fs::path& dir) {
    const fs::path path = dir / kPendingFile;
    auto bytes = files::read_bytes(path);
    if (!bytes.ok()) return std::nullopt;
    auto t = writing::transcript::Transcript::read_json(bytes.value());
    std::error_code ec;
    fs::remove(path, ec);
    if (!t.ok()) return std::nullopt;
    return std::move(t).value();
}

void keep_pending(const fs::path& dir, const writing::transcript::Transcript& t) {
    // Best effort: without it the retry only listens again.
    (void)files::write_bytes(dir / kPendingFile, t.write_json());
}

}  // namespace

// A file that is not there is no error, so this can be called at any time.
void drop_pending(const fs::path& dir) {
    std::error_code ec;
    fs::remove(dir / kPendingFile, ec);
}

// If the check itself fails, the answer is false.
bool has_pending(const fs::path& dir) {
    std::error_code ec;
    return fs::exists(dir / kPendingFile, ec);
}

StageResult run(PipelineRunner& runner, StageCtx& ctx) {
    const auto& job = ctx.job;
    std::optional<writing::transcript::Transcript> transcript;
    bool captions = false;
    std::error_code ec;
    const fs::path subs = ctx.dir / "subs.vtt";
    // symlink_status looks at the link itself, so a subs.vtt that points nowhere counts as present
    // and fails at the read below instead of silently starting speech recognition.
    if (fs::symlink_status(subs, ec).type() != fs::file_type::not_found && !ec) {
        auto text = files::read_bytes(subs);
        if (!text.ok()) return err(StageError::fatal(text.error()));
        if (!text::valid_utf8(text.value())) return err(StageError::fatal("stream did not contain valid UTF-8"));
        // The marker file decides both how the captions are parsed and which source name the
        // transcript carries.
        const bool automatic = fs::exists(ctx.dir / "subs.auto", ec);
        auto segments = automatic ? tx::parse_rolling_vtt(text.value()) : tx::parse_vtt(text.value());
        // A caption file without any segments is not an error: the stage goes on as if there were
        // none.
        if (!segments.empty()) {
            transcript = writing::transcript::Transcript{automatic ? "auto-captions" : "subtitles", job.options.language,
                                        std::move(segments)};
            captions = true;
            ctx.skip();  // the captions are the transcript: nothing is listened to
        }
    }
    if (!transcript) transcript = take_pending(ctx.dir);
    if (!transcript) {
        CW_TRY_ASSIGN(auto heard, whisper(runner, ctx));
        transcript = std::move(heard);
    }

    auto stored = ctx.db.replace_transcript(job.id, transcript->segments);
    if (!stored.ok()) {
        // Captions need no copy, since subs.vtt can be parsed again in a moment, while recognition
        // may take many minutes.
        if (!captions) keep_pending(ctx.dir, *transcript);
        return err(StageError::transient(stored.error().text()));
    }
    // Caption segments go to the page once, after the rows are stored, so a
    // retry after a failed store does not send them twice.
    if (captions) {
        for (const auto& s : transcript->segments) {
            ctx.events->transcript_segment({job.id, s.start_ms, s.end_ms, s.text});
        }
    }
    // Comes after the database, so a transcript.json written by this run means that its rows were
    // stored. Unlike a failed store, a failed write is fatal.
    auto written = files::write_bytes(ctx.dir / "transcript.json", transcript->write_json());
    if (!written.ok()) return err(StageError::fatal(written.error()));
    ctx.report(1.0, std::to_string(transcript->segments.size()) + " segments");
    return ok_v;
}

}  // namespace clipwren::pipeline::ingest::transcribe
