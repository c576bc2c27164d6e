#pragma once
// The transcribe stage: captions when the job has them, otherwise speech
// recognition of audio.wav through the local speech server, in pieces of
// about five minutes cut at quiet moments.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pipeline/stage_fwd.hpp"
#include "pipeline/ingest/transcript.hpp"
#include "util/result.hpp"

namespace clipwren::pipeline::ingest::transcribe {

inline constexpr int kSampleRate = 16000;

struct WhisperWord {
    std::string word;
    double start = 0;
    double end = 0;
};

struct WhisperSegment {
    std::string text;
    double start = 0;
    double end = 0;
    std::vector<WhisperWord> words;
};

struct WhisperResponse {
    std::optional<std::string> language;
    std::vector<WhisperSegment> segments;
    // One reply of /inference; the problem text when it is not one.
    static Result<WhisperResponse, std::string> read_json(std::string_view body);
};

// The 16-bit samples of the first data chunk of a WAV file.
Result<std::vector<int16_t>, std::string> wav_samples(std::string_view bytes);

// Gap-free [start, end) sample ranges of about `chunk_seconds`, each cut at
// the quietest 50 ms within `search_seconds` of the nominal cut.
std::vector<std::pair<std::size_t, std::size_t>> chunk_ranges(const std::vector<int16_t>& samples,
                                                              int chunk_seconds, int search_seconds);

// A mono 16 kHz 16-bit WAV file holding the samples.
std::string wav_bytes(const int16_t* samples, std::size_t count);

// Reply segments as transcript segments of the whole video.
std::vector<writing::transcript::Segment> to_segments(const std::vector<WhisperSegment>& segments, int64_t offset_ms);

// The transcribe stage: transcript rows and transcript.json, from the captions
// when there are usable ones, else from speech recognition.
Result<void, jobs::runner::StageError> run(PipelineRunner& runner, jobs::runner::StageCtx& ctx);

// A transcript kept in the job's folder for a retry after its rows could not
// be stored: dropped when its job is cancelled, so it is never kept for nothing.
void drop_pending(const std::filesystem::path& job_dir);
bool has_pending(const std::filesystem::path& job_dir);

// Speech recognition of audio.wav through the local speech server.
Result<writing::transcript::Transcript, jobs::runner::StageError> whisper(PipelineRunner& runner, jobs::runner::StageCtx& ctx);

// Sends the samples to a running speech server at `base_url` chunk by chunk,
// with events and progress as each reply arrives.
struct SpeechRequest {
    std::string base_url;
    std::string language;  // sent with every chunk
};
Result<writing::transcript::Transcript, jobs::runner::StageError> recognise(jobs::runner::StageCtx& ctx, const SpeechRequest& request,
                                                                   const std::vector<int16_t>& samples);

}  // namespace clipwren::pipeline::ingest::transcribe
