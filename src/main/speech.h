// Text-to-speech through speech-dispatcher's command-line client "spd-say". Nothing is
// queued or remembered here beyond whether speech was found once (tts_available).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace velmo {

// "spd-say" when `which spd-say` ends with status 0, else none. Waits for "which".
std::optional<std::string> tts_backend_path();

// Whether "spd-say" was found by the first call of the process; later calls give the same
// answer. UI thread only (the cache has no lock).
bool tts_available();

// Cancels all speech ("spd-say -C", awaited) when "spd-say" is found; does nothing otherwise.
void tts_stop();

// Cancels what is being said and starts "spd-say" (not awaited) with the first 400 scalar
// values of text; a text that is blank after that cut starts nothing. With a language, its
// part before the first "-" or "_" is passed after "-l". Fails with "no tts backend" when
// "spd-say" is not found, or with the start failure's text.
platform::Status tts_speak(std::string_view text, const std::optional<std::string>& lang, float rate);

// The rate passed after "-r": rate clamped to [0.1, 2.0], then (rate - 1) * 100 rounded
// half away from zero, in [-100, 100]; not-a-number gives 0.
std::int32_t spd_say_rate(float rate);

// The language passed after "-l": lang up to its first "-" or "_".
std::string_view spd_say_language(std::string_view lang);

}  // namespace velmo
