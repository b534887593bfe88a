// The dispatcher's routing and argument reading, through calls built here with a payload
// and no live window or application: which names are served, and what a served call runs
// (recorded by a stand-in spd-say first on PATH) or leaves alone (the update folder in a
// private TMPDIR). The reply texts themselves are checked end to end, through the layer.
#include <gtest/gtest.h>

#include "main/dispatch.h"
#include "support_processes.h"

namespace velmo {
namespace {

using Calls = std::vector<std::vector<std::string>>;

fw::CommandCall make_call(std::string name, std::string_view payload) {
  fw::CommandCall call;
  call.name = std::move(name);
  if (payload == "bytes") {
    call.payload = fw::Bytes{1, 2, 3};
  } else {
    auto json = platform::json::read(payload);
    EXPECT_TRUE(json.ok()) << payload;
    if (json) call.payload = std::move(*json);
  }
  return call;
}

class Dispatch : public ::testing::Test {
 protected:
  test::TempDir tmp_ = test::TempDir::make("velmo-dispatch-test").value();
  test::ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
  test::StandInPath path_;
};

TEST_F(Dispatch, RoutesByNameAndReadsArgumentsBeforeAnyBodyRuns) {
  auto& spd = path_.record("spd-say");
  struct Case {
    std::string name;
    std::string_view payload;
    bool served;
    Calls runs;  // what spd-say is started with, in order
  } cases[] = {
      // Granted without a handler, and near misses of served names.
      {"pyra_set_options", "{}", false, {}},
      {"pyra_devtools", "{}", false, {}},
      {"pyra_private_window", "{}", false, {}},
      {"", "{}", false, {}},
      {"tts_stoP", "{}", false, {}},
      {"TTS_STOP", "{}", false, {}},
      {"velmo_gate_opem", "{}", false, {}},
      {"velmo_update_begiN", "{}", false, {}},
      {"velmo_signin_forget_herE", "{}", false, {}},
      {std::string(24, 'x'), "{}", false, {}},
      {std::string("tts_stop\0", 9), "{}", false, {}},
      {"tts_stop ", "{}", false, {}},
      // Commands without arguments never look at the payload.
      {"tts_stop", "bytes", true, {{"-C"}}},
      {"tts_stop", "[1,2]", true, {{"-C"}}},
      {"tts_available", "bytes", true, {}},
      {"velmo_gate_open", "bytes", true, {}},
      {"velmo_gate_show", "{}", true, {}},
      {"velmo_app_ready", "null", true, {}},
      // A failed argument read stops the call before its body.
      {"tts_speak", "{}", true, {}},
      {"tts_speak", R"({"text":5})", true, {}},
      {"tts_speak", R"({"text":null})", true, {}},
      {"tts_speak", R"({"text":"hi","lang":5})", true, {}},
      {"tts_speak", R"({"text":"hi","rate":"fast"})", true, {}},
      {"tts_speak", "bytes", true, {}},
      {"tts_speak", R"({"text":"hi","lang":null,"rate":null})", true, {{"-C"}, {"-r", "0", "--", "hi"}}},
      {"tts_speak",
       R"({"text":"hi","lang":"fa-IR","rate":1.125})",
       true,
       {{"-C"}, {"-r", "13", "-l", "fa", "--", "hi"}}},
      {"tts_speak", R"({"text":"hi","rate":-5})", true, {{"-C"}, {"-r", "-90", "--", "hi"}}},
      {"tts_speak", R"({"text":"hi","rate":1e300})", true, {{"-C"}, {"-r", "100", "--", "hi"}}},
      {"velmo_update_begin", R"({"filename":"x.deb","total":-1})", true, {}},
      {"velmo_update_begin", R"({"filename":"x.deb","total":10.5})", true, {}},
      {"velmo_update_begin", R"({"filename":"x.deb","total":10.0})", true, {}},
      {"velmo_update_begin", R"({"filename":"x.deb","total":1e3})", true, {}},
      {"velmo_update_begin", R"({"total":"bad"})", true, {}},
      {"velmo_update_begin", "bytes", true, {}},
      {"velmo_update_chunk", "{}", true, {}},
      {"velmo_update_chunk", R"({"data":7})", true, {}},
      {"velmo_open_app_window", "{}", true, {}},
      {"velmo_open_app_window", R"({"url":"http://panel.example/"})", true, {}},
      // Asynchronous: the call moves into a task that fails on the missing window.
      {"velmo_window_ctl", R"({"op":"close"})", true, {}},
      {"velmo_open_window", "{}", true, {}},
  };
  for (const auto& c : cases) {
    spd.clear();
    EXPECT_EQ(dispatch_command(make_call(c.name, c.payload)), c.served) << c.name << " " << c.payload;
    EXPECT_EQ(spd.wait_for(c.runs.size()), c.runs) << c.name << " " << c.payload;
  }
  EXPECT_FALSE(std::filesystem::exists(tmp_.path() / "velmo-update")) << "no argument failure made the folder";
}

}  // namespace
}  // namespace velmo
