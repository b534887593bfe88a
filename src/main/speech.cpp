#include "main/speech.h"

#include <cmath>
#include <utility>

#include "platform/os.h"
#include "platform/unicode.h"

namespace velmo {
namespace {

constexpr std::string_view kSpeechProgram = "spd-say";
// Bounds the argument handed to the speech program.
constexpr std::size_t kTextLimit = 400;

struct AvailabilityCache {
  bool computed = false;
  bool available = false;
};
AvailabilityCache tts_available_cache;

void cancel_speech() { (void)platform::os::run_and_wait({std::string(kSpeechProgram), {"-C"}}); }

}  // namespace

std::optional<std::string> tts_backend_path() {
  platform::os::Command which{"which", {std::string(kSpeechProgram)}};
  which.out = platform::os::Stdio::Null;
  which.err = platform::os::Stdio::Null;
  auto status = platform::os::run_and_wait(which);
  if (!status || *status != 0) return std::nullopt;
  return std::string(kSpeechProgram);
}

bool tts_available() {
  if (!tts_available_cache.computed) {
    tts_available_cache.available = tts_backend_path().has_value();
    tts_available_cache.computed = true;
  }
  return tts_available_cache.available;
}

void tts_stop() {
  if (!tts_backend_path()) return;
  cancel_speech();
}

platform::Status tts_speak(std::string_view text, const std::optional<std::string>& lang, float rate) {
  auto program = tts_backend_path();
  if (!program) return platform::fail("no tts backend");

  const std::string_view cut = text.substr(0, platform::unicode::prefix_bytes_of_scalars(text, kTextLimit));
  if (platform::unicode::trim_white_space(cut).empty()) return {};

  cancel_speech();

  platform::os::Command speak{std::move(*program), {"-r", std::to_string(spd_say_rate(rate))}};
  if (lang) {
    speak.args.emplace_back("-l");
    speak.args.emplace_back(spd_say_language(*lang));
  }
  // The end of options: a text that begins with "-" is spoken, never read as an option.
  speak.args.emplace_back("--");
  speak.args.emplace_back(cut);
  speak.out = platform::os::Stdio::Null;
  speak.err = platform::os::Stdio::Null;
  return platform::os::spawn_detached(speak);
}

std::int32_t spd_say_rate(float rate) {
  if (rate < 0.1f) rate = 0.1f;
  if (rate > 2.0f) rate = 2.0f;
  const float scaled = std::round((rate - 1.0f) * 100.0f);
  if (std::isnan(scaled)) return 0;
  // Saturating conversion; the clamp above already keeps it small.
  constexpr float kMax = 100.0f;
  if (scaled >= kMax) return 100;
  if (scaled <= -kMax) return -100;
  return static_cast<std::int32_t>(scaled);
}

std::string_view spd_say_language(std::string_view lang) { return lang.substr(0, lang.find_first_of("-_")); }

}  // namespace velmo
