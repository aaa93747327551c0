// The writer, the file format and safe storing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "config/kyxml/kyxml_constants.hpp"
#include "config/kyxml/kyxml_format.hpp"
#include "test_schema.hpp"

namespace {

using namespace kyxml_test;

const char kTricky[] = "a\"b&c<d>e'f \xC3\xA9 &amp; \"\"";

// A default document with a few values that need care.
void Fill(TestConfig& config) {
  ASSERT_EQ(config.LoadDefault(), 0u);
  const unsigned general[] = {kGeneral};
  KyXmlTagInstance* g = config.Jump(general, 1);
  g->GetNumericAttributeValueOf(kPort)->SetValue(-17);
  g->GetNumericAttributeValueOf(kMode)->SetEnumValue(kHigh);
  g->GetStringAttributeValueOf(kComment)->SetValue(kTricky, true);
  g->GetStringAttributeValueOf(kPassword)->SetValue("s3cret", false);
  const unsigned profiles[] = {kProfiles};
  KyXmlTagInstance* p = config.Jump(profiles, 1);
  p->GetChild(0)->GetStringAttributeValueOf(kName)->SetValue("T<1>&\"x\"", false);
  const unsigned users[] = {kUsers};
  KyXmlTagInstance* u = config.Jump(users, 1);
  ASSERT_EQ(u->AddTag(kUser), 0u);
  u->GetChild(0)->GetStringAttributeValueOf(kName)->SetValue("alice", false);
  u->GetChild(0)->GetNumericAttributeValueOf(kProfile)->SetValue(
      static_cast<int>(p->GetChild(0)->GetSerial()));
}

TEST(KyXmlWriterTest, SmallDocumentText) {
  TestConfig config;
  ASSERT_EQ(config.LoadDefault(), 0u);
  config.SetTagFormat(2);
  const unsigned general[] = {kGeneral};
  config.Jump(general, 1)->GetNumericAttributeValueOf(kPort)->SetValue(80);
  std::string text = StoreToString(config, 0);
  EXPECT_EQ(text,
            "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
            "<settings>\n"
            "\t<general port=\"80\" comment=\"none\"/>\n"
            "\t<profiles>\n"
            "\t\t<tcp name=\"TCP 1\"/>\n"
            "\t\t<udp name=\"UDP 1\"/>\n"
            "\t</profiles>\n"
            "\t<users>\n"
            "\t</users>\n"
            "\t<extra/>\n"
            "</settings>\n");
  // Mode 0 with string format 2 announces (ENC) but writes plain values.
  config.SetStringFormat(2);
  EXPECT_NE(StoreToString(config, 0).find("(ENC)"), std::string::npos);
  EXPECT_NE(StoreToString(config, 0).find("port=\"80\""), std::string::npos);
  // Writing everything includes value-less attributes.
  std::string all = StoreToString(config, 0, true);
  EXPECT_NE(all.find("password=\"\""), std::string::npos);
  EXPECT_NE(all.find("mode=\"low\""), std::string::npos);
}

TEST(KyXmlWriterTest, Mode0RoundTripIsByteIdenticalInEveryTagFormat) {
  for (unsigned tagFormat : {0u, 2u, 3u}) {
    TestConfig first;
    Fill(first);
    first.SetTagFormat(tagFormat);
    std::string text1 = StoreToString(first, 0);
    if (tagFormat == 2) {
      EXPECT_NE(text1.find("comment=\"a&quot;b&amp;c&lt;d&gt;e&apos;f"), std::string::npos)
          << text1;
      EXPECT_NE(text1.find("profile=\"T&lt;1&gt;&amp;&quot;x&quot;\""), std::string::npos) << text1;
    }
    if (tagFormat == 3) {
      EXPECT_NE(text1.find("<4(tcp) 1(name)=\"T&lt;1"), std::string::npos) << text1;
    }

    TestConfig second;
    second.SetTagFormat(tagFormat);
    Messages messages;
    second.SetMessageHandler(&messages);
    ASSERT_EQ(second.Load(text1.c_str()), 0u) << tagFormat << "\n" << messages.All() << text1;
    const unsigned general[] = {kGeneral};
    KyXmlTagInstance* g = second.Jump(general, 1);
    EXPECT_STREQ(g->GetStringAttributeValueOf(kComment)->GetValue()->GetUtf8(), kTricky);
    EXPECT_EQ(g->GetNumericAttributeValueOf(kPort)->GetValue(), -17);
    EXPECT_EQ(g->GetNumericAttributeValueOf(kMode)->GetEnumValue(), kHigh);
    const unsigned users[] = {kUsers};
    EXPECT_STREQ(second.Jump(users, 1)
                     ->GetChild(0)
                     ->GetNumericAttributeValueOf(kProfile)
                     ->GetFkeyString(&second)
                     ->GetUtf8(),
                 "T<1>&\"x\"");
    EXPECT_EQ(StoreToString(second, 0), text1) << tagFormat;
  }
}

TEST(KyXmlWriterTest, BufferTooSmall) {
  TestConfig config;
  Fill(config);
  std::string full = StoreToString(config, 0);
  char small[10] = "";
  unsigned long length = 0;
  EXPECT_EQ(config.Store(small, sizeof(small), &length, 0), kyxml::kOutOfMemory);
  EXPECT_EQ(length, full.size() + 1);
  EXPECT_STREQ(small, "");
  EXPECT_EQ(config.Store(small, sizeof(small), &length, 3), kyxml::kOutOfMemory);
}

TEST(KyXmlWriterTest, ProtectedModes) {
  TestConfig config;
  Fill(config);
  config.SetTagFormat(2);
  // Mode 1: doctype line, file key, checksum; the strict load gets it all back.
  std::string text = StoreToString(config, 1);
  EXPECT_EQ(text.find("<!doctype TestDoc 1 ["), 40u) << text;
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  {
    TestConfig back;
    ASSERT_EQ(back.Load(text.c_str(), true), 0u);
    const unsigned general[] = {kGeneral};
    EXPECT_STREQ(back.Jump(general, 1)->GetStringAttributeValueOf(kPassword)->GetValue()->GetUtf8(),
                 "s3cret");
  }
  // Mode 2 with a key, then with none (as host.xml is written).
  for (const char* key : {"k3y", static_cast<const char*>(nullptr)}) {
    text = StoreToString(config, 2, false, key);
    EXPECT_EQ(text.find("<!doctype"), std::string::npos);
    EXPECT_NE(text.find("password=\"01000001"), std::string::npos) << text;
    TestConfig back;
    ASSERT_EQ(back.Load(text.c_str(), false, key), 0u);
    const unsigned general[] = {kGeneral};
    EXPECT_STREQ(back.Jump(general, 1)->GetStringAttributeValueOf(kPassword)->GetValue()->GetUtf8(),
                 "s3cret");
  }
  // String format 3: every value is enciphered, numbers and enums included.
  config.SetStringFormat(3);
  text = StoreToString(config, 2);
  EXPECT_EQ(text.find("port=\"-17\""), std::string::npos);
  TestConfig back;
  ASSERT_EQ(back.Load(text.c_str()), 0u);
  const unsigned general[] = {kGeneral};
  EXPECT_EQ(back.Jump(general, 1)->GetNumericAttributeValueOf(kPort)->GetValue(), -17);
  EXPECT_EQ(back.Jump(general, 1)->GetNumericAttributeValueOf(kMode)->GetEnumValue(), kHigh);
}

// A protected field typed into the file as clear text keeps its value through
// any number of stores: UTF-8 is taken as UTF-8, other bytes as Latin-1.
TEST(KyXmlWriterTest, ClearTextInAProtectedFieldSurvivesStoreAndLoad) {
  struct Case {
    const char* typed;
    const char* read;
  };
  const Case cases[] = {
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},  // UTF-8 "été"
      {"\xE9t\xE9", "\xC3\xA9t\xC3\xA9"},            // Latin-1 "été"
      {"\xC3\x28", "\xC3\x83("},                       // broken UTF-8: Latin-1
      {"plain", "plain"},
  };
  const unsigned general[] = {kGeneral};
  for (const Case& c : cases) {
    TestConfig config;
    Fill(config);
    config.SetTagFormat(2);
    std::string text = StoreToString(config, 2);
    const size_t at = text.find("password=\"01000001");
    ASSERT_NE(at, std::string::npos) << text;
    const size_t start = at + 10;
    text.replace(start, text.find('"', start) - start, c.typed);
    for (int store = 0; store < 3; ++store) {
      TestConfig back;
      ASSERT_EQ(back.Load(text.c_str()), 0u) << c.typed;
      const KyString* value =
          back.Jump(general, 1)->GetStringAttributeValueOf(kPassword)->GetValue();
      ASSERT_NE(value, nullptr);
      EXPECT_STREQ(value->GetUtf8(), c.read) << c.typed << " after " << store << " stores";
      text = StoreToString(back, 2);
    }
  }
  // Deciphered bytes that are not UTF-8 (the value as enciphered, or a wrong
  // key) are read as Latin-1 too, so the next store and load keep them.
  TestConfig config;
  Fill(config);
  config.SetTagFormat(2);
  config.Jump(general, 1)->GetStringAttributeValueOf(kPassword)->SetValue("\xE9t\xE9", true);
  std::string text = StoreToString(config, 2);
  for (int store = 0; store < 3; ++store) {
    TestConfig back;
    ASSERT_EQ(back.Load(text.c_str()), 0u);
    EXPECT_STREQ(back.Jump(general, 1)->GetStringAttributeValueOf(kPassword)->GetValue()->GetUtf8(),
                 "\xC3\xA9t\xC3\xA9")
        << "after " << store << " stores";
    text = StoreToString(back, 2);
  }
}

// A value held as bytes that are not UTF-8 (a clear field of an older file,
// or a caller's bytes) is written as the reader takes such bytes, as Latin-1:
// the document stays UTF-8 and a second store writes what the first wrote.
TEST(KyXmlWriterTest, BytesThatAreNotUtf8AreStoredAsTheyReadBack) {
  const unsigned general[] = {kGeneral};
  // A field's text in a stored document, deciphered when it is protected.
  auto field = [](const std::string& text, const char* name) {
    const std::string head = std::string(" ") + name + "=\"";
    const size_t at = text.find(head);
    if (at == std::string::npos) return std::string("(missing)");
    const size_t start = at + head.size();
    std::string value = text.substr(start, text.find('"', start) - start);
    if (value.rfind("01000001", 0) != 0) return value;
    char plain[1025] = {};
    if (KyXmlTagInstance::DecipherValue(plain, 1024, value.c_str(), 2, nullptr, nullptr) == 0)
      return std::string("(undecipherable)");
    return std::string(plain);
  };
  for (unsigned format : {0u, 1u}) {
    for (unsigned mode : {0u, 2u}) {
      SCOPED_TRACE(testing::Message() << "string format " << format << ", mode " << mode);
      TestConfig config;
      Fill(config);
      config.SetTagFormat(2);
      config.SetStringFormat(format);
      KyXmlTagInstance* g = config.Jump(general, 1);
      g->GetStringAttributeValueOf(kPassword)->SetValue("a\xFF", true);
      g->GetStringAttributeValueOf(kComment)->SetValue("b\xE9", true);
      const std::string first = StoreToString(config, mode);
      TestConfig back;
      ASSERT_EQ(back.Load(first.c_str()), 0u);
      back.SetTagFormat(2);
      const std::string second = StoreToString(back, mode);
      EXPECT_TRUE(kyxml::IsValidUtf8(first));
      for (const char* name : {"password", "comment"}) {
        EXPECT_EQ(field(first, name), field(second, name)) << name;
      }
      EXPECT_EQ(field(first, "password"), "a\xC3\xBF");
      EXPECT_EQ(field(first, "comment"), "b\xC3\xA9");
      if (mode == 0) EXPECT_EQ(first, second);
    }
  }
}

TEST(KyXmlWriterTest, FileTests) {
  TempRoot root;
  WriteFile(root.Path("raw.xml"), "<?xml version=\"1.0\" encoding=\"UTF-8 (RAW)\" ?>\n<settings>");
  WriteFile(root.Path("short.xml"),
            std::string("<?xml version=\"1.0\" encoding=\"UTF-8 (RAW)\" ?>").substr(0, 44));
  WriteFile(root.Path("other.xml"),
            "<?xml version=\"1.1\" encoding=\"UTF-8 (RAW)\" ?>\n<settings>");
  EXPECT_EQ(KyXmlConfig::GetFileStringFormat(root.Path("raw.xml").c_str()), 0u);
  EXPECT_EQ(KyXmlConfig::GetFileStringFormat(root.Path("short.xml").c_str()), 0xFFFFFFFFu);
  EXPECT_EQ(KyXmlConfig::GetFileStringFormat(root.Path("other.xml").c_str()), 0xFFFFFFFFu);
  EXPECT_EQ(KyXmlConfig::GetFileStringFormat(root.Path("none.xml").c_str()), 0xFFFFFFFFu);
  EXPECT_EQ(KyXmlConfig::StringHasDoctype("<?xml ?>\n<!DocType TestDoc 1 [0] !>", "testdoc"), 1);
  EXPECT_EQ(KyXmlConfig::StringHasDoctype("<?xml ?>\n<!doctype Other 1 [0] !>", "TestDoc"), 0);
  EXPECT_EQ(KyXmlConfig::StringHasDoctype("<?xml ?>\n<settings>", "TestDoc"), 0);
  EXPECT_EQ(KyXmlConfig::FileHasDoctype(DataPath("strict.xml").c_str(), "TestDoc"), 1);
}

TEST(KyXmlStoreFileTest, WritesOwnerOnlyAndReadsBack) {
  TempRoot root;
  std::string path = root.Path("host.xml");
  TestConfig config;
  Fill(config);
  config.SetTagFormat(2);
  ASSERT_EQ(config.StoreFile(path.c_str(), 2), 0u);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  TestConfig back;
  back.SetTagFormat(2);
  ASSERT_EQ(back.LoadFile(path.c_str()), 0u);
  // Storing into a directory that does not exist fails and reports it.
  EXPECT_EQ(config.StoreFile(root.Path("no/such/dir/host.xml").c_str(), 2), kyxml::kFileError);
}

TEST(KyXmlStoreFileTest, InterruptedStoreKeepsThePreviousFile) {
  TempRoot root;
  std::string path = root.Path("host.xml");
  TestConfig config;
  Fill(config);
  config.SetTagFormat(2);
  ASSERT_EQ(config.StoreFile(path.c_str(), 0), 0u);
  const std::string before = ReadFile(path);

  // A bigger document, written under a file-size limit that cuts the write
  // off in the middle.
  const unsigned profiles[] = {kProfiles};
  for (int i = 0; i < 50; ++i) config.Jump(profiles, 1)->AddTag(kUdp);
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = old;
  limit.rlim_cur = before.size() + 100;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  unsigned result = config.StoreFile(path.c_str(), 0);
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, SIG_DFL);
  EXPECT_EQ(result, kyxml::kFileError);

  EXPECT_EQ(ReadFile(path), before);
  TestConfig back;
  EXPECT_EQ(back.LoadFile(path.c_str()), 0u);
  // No temporary file is left behind.
  EXPECT_EQ(std::system(("test $(ls -A '" + root.path() + "' | wc -l) -eq 1").c_str()), 0);
}

// What a killed store left beside the file goes at the next store and the
// next load; the temporary of a store still running, other files' and
// names of another form stay.
TEST(KyXmlStoreFileTest, StaleTemporariesOfTheFileAreRemoved) {
  TempRoot root;
  const std::string path = root.Path("host.xml");
  TestConfig config;
  Fill(config);
  ASSERT_EQ(config.StoreFile(path.c_str(), 0), 0u);
  const std::string live = path + ".L1veSt";
  std::ofstream(live) << "being written";
  const int held = open(live.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  const std::vector<std::string> kept{live, root.Path("other.xml.aB3dE9"), path + ".aB3dE", path + ".aB3-E9",
                                      path + "x.aB3dE9"};
  for (const std::string& name : kept) std::ofstream(name) << "keep";
  const std::string stale = path + ".aB3dE9";
  struct Step {
    const char* what;
    std::function<unsigned()> run;
  } steps[] = {{"store", [&] { return config.StoreFile(path.c_str(), 0); }},
               {"load", [&] { TestConfig back; return back.LoadFile(path.c_str()); }}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    std::ofstream(stale) << "a whole copy of the old file";
    ASSERT_EQ(step.run(), 0u);
    EXPECT_FALSE(std::ifstream(stale).good());
    for (const std::string& name : kept) EXPECT_TRUE(std::ifstream(name).good()) << name;
  }
  close(held);
}

TEST(KyXmlStoreFileTest, RefusesFilesTheLoaderWouldRefuse) {
  TempRoot root;
  std::string path = root.Path("host.xml");
  TestConfig config;
  Fill(config);
  ASSERT_EQ(config.StoreFile(path.c_str(), 0), 0u);
  const std::string before = ReadFile(path);
  const unsigned general[] = {kGeneral};
  std::string longText(1000, 'x');
  const unsigned profiles[] = {kProfiles};
  KyXmlTagInstance* p = config.Jump(profiles, 1);
  for (int i = 0; i < 140; ++i) {
    p->AddTag(kUdp);
    p->GetChild(p->GetNumChildren() - 1)
        ->GetStringAttributeValueOf(kName)
        ->SetValue((longText.substr(0, 990) + std::to_string(i)).c_str(), false);
  }
  (void)general;
  EXPECT_EQ(config.StoreFile(path.c_str(), 0), kyxml::kFileError);
  EXPECT_EQ(ReadFile(path), before);
}

}  // namespace
