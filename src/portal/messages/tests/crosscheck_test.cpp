// Messages encoded by the C++ code decode in Python's protobuf runtime, built
// from the same schema files, and the other way round.
#include <gtest/gtest.h>

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "wire_bytes.hpp"
#include "zelvo_rc_base.pb.h"
#include "zelvo_rc_portal_cm_guest.pb.h"
#include "zelvo_rc_tracing.pb.h"
#include "zelvo_rc_transport.pb.h"

namespace {

namespace fs = std::filesystem;
namespace base = zelvo::rc::base;
namespace transport = zelvo::rc::transport;
namespace guest = zelvo::rc::portal::cm::guest;
using google::protobuf::Message;
using portal_test::Bytes;
using portal_test::Deterministic;
using portal_test::kUuid;

std::vector<std::unique_ptr<Message>> Samples() {
  std::vector<std::unique_ptr<Message>> out;

  auto response = std::make_unique<guest::GuestFetchConnectResponse>();
  response->set_zelvo_message_type("zelvo.rc.portal.cm.guest.GuestFetchConnectResponse");
  guest::Meta* meta = response->mutable_meta();
  meta->set_id(kUuid);
  meta->set_reply_id("reply");
  meta->set_timestamp(-5);
  auto* trace = meta->add_trace();
  trace->set_id("t1");
  trace->set_parentid("t0");
  trace->set_timestamp(300);
  meta->add_trace();
  meta->set_retry_meta("again");
  response->set_label("B\xc3\xbcro \xe2\x9c\x93");
  response->set_status(true);
  (*response->mutable_host_info())["b"] = "2";
  (*response->mutable_host_info())["a"] = "1";
  (*response->mutable_host_info())[""] = "";
  (*response->mutable_host_info())["\xd0\xba"] = "\xd0\xb7\xd0\xbd";
  out.push_back(std::move(response));

  auto envelope = std::make_unique<transport::Message>();
  envelope->set_zelvo_message_type("zelvo.rc.transport.Message");
  envelope->mutable_meta()->set_id(kUuid);
  envelope->mutable_meta()->add_trace()->set_zelvo_message_type("zelvo.rc.tracing.TraceMessage");
  envelope->set_body(Bytes("\x00\xff\xc3\x28 not text"));
  envelope->set_expected_response("x");
  out.push_back(std::move(envelope));

  auto disconnect = std::make_unique<transport::Disconnect>();
  disconnect->set_zelvo_message_type("zelvo.rc.transport.Disconnect");
  disconnect->set_reason(4294967295u);
  disconnect->set_retry_after(30);
  disconnect->set_retriable(static_cast<transport::Retriable>(7));
  disconnect->set_name("shutdown");
  disconnect->set_message("maintenance");
  out.push_back(std::move(disconnect));

  auto error = std::make_unique<base::QRCErrorResponse>();
  error->set_zelvo_message_type("zelvo.rc.base.QRCErrorResponse");
  error->mutable_meta()->set_reply_id(kUuid);
  error->mutable_error()->set_name("TooMany");
  error->mutable_error()->set_code("1234");
  error->mutable_error()->set_message("slow down");
  error->mutable_error()->set_retry_after(-1);
  error->mutable_error()->set_retriable(base::DISABLED);
  error->mutable_error()->set_retry_meta("{\"n\":1}");
  out.push_back(std::move(error));

  auto hosts = std::make_unique<guest::GuestFetchConnectMultipleHostsResponse>();
  hosts->set_zelvo_message_type("zelvo.rc.portal.cm.guest.GuestFetchConnectMultipleHostsResponse");
  hosts->set_label("two");
  auto* first = hosts->add_hosts();
  first->set_status(true);
  (*first->mutable_host_info())["z"] = "last";
  (*first->mutable_host_info())["m"] = "middle";
  hosts->add_hosts();
  out.push_back(std::move(hosts));

  auto request = std::make_unique<guest::GuestFetchConnectRequest>();
  request->set_zelvo_message_type("zelvo.rc.portal.cm.guest.GuestFetchConnectRequest");
  request->mutable_meta()->set_id(kUuid);
  request->set_host_uuid("host");
  request->set_relay_name("relay");
  request->set_relay_ticket("ticket");
  request->set_label("label");
  out.push_back(std::move(request));
  return out;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

class TempDir {
 public:
  TempDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/portal_crosscheck_XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

int RunChild(const std::vector<std::string>& argv, std::string* output) {
  testpeers::ChildProcess child(argv, {}, true);
  *output = child.ReadAll();
  return child.Wait(std::chrono::seconds(120));
}

TEST(PortalCrossCheckTest, PythonRuntimeAgreesInBothDirections) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const fs::path modules = dir.path() / "py";
  const fs::path cases = dir.path() / "cases";
  fs::create_directories(modules);
  fs::create_directories(cases);

  std::string output;
  std::vector<std::string> protoc = {PORTAL_PROTOC, "--python_out=" + modules.string(),
                                     "-I", PORTAL_SCHEMA_DIR};
  for (const char* f : {"zelvo_rc_tracing.proto", "zelvo_rc_base.proto",
                        "zelvo_rc_transport.proto", "zelvo_rc_portal_cm_guest.proto"}) {
    protoc.push_back(std::string(PORTAL_SCHEMA_DIR) + "/" + f);
  }
  ASSERT_EQ(RunChild(protoc, &output), 0) << output;

  const auto samples = Samples();
  for (size_t i = 0; i < samples.size(); ++i) {
    const Message& m = *samples[i];
    std::string text;
    ASSERT_TRUE(google::protobuf::TextFormat::PrintToString(m, &text));
    const fs::path stem = cases / ("case" + std::to_string(i));
    WriteFile(stem.string() + ".type", m.GetDescriptor()->full_name());
    WriteFile(stem.string() + ".txt", text);
    WriteFile(stem.string() + ".cpp.bin", Deterministic(m));
  }

  ASSERT_EQ(RunChild({"/usr/bin/python3", std::string(ZELVO_TEST_DATA_DIR) + "/crosscheck.py",
                 modules.string(), cases.string()},
                &output),
            0)
      << output;
  EXPECT_NE(output.find("crosscheck ok " + std::to_string(samples.size())), std::string::npos)
      << output;

  for (size_t i = 0; i < samples.size(); ++i) {
    const Message& m = *samples[i];
    SCOPED_TRACE(m.GetDescriptor()->full_name());
    const fs::path stem = cases / ("case" + std::to_string(i));
    const std::string python_bytes = ReadFile(stem.string() + ".py.bin");
    std::unique_ptr<Message> decoded(m.New());
    ASSERT_TRUE(decoded->ParseFromString(python_bytes));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*decoded, m))
        << decoded->ShortDebugString() << "\n" << m.ShortDebugString();
    EXPECT_EQ(python_bytes, Deterministic(m));
  }
}

}  // namespace
