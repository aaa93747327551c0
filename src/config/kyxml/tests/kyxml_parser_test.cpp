// The parser: first line, doctype, tags, attributes, messages.
#include <gtest/gtest.h>

#include <string>

#include "config/kyxml/kyxml_constants.hpp"
#include "test_schema.hpp"

namespace {

using namespace kyxml_test;

const char kHead[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n";

std::string Doc(const std::string& body) {
  return std::string(kHead) + "<settings>\n" + body + "</settings>\n";
}

TEST(KyXmlParserTest, FirstLine) {
  struct Case {
    const char* text;
    unsigned result;
  } cases[] = {
      {"<?xml version=\"1.0\" ?>\n<settings></settings>\n", 0},
      // The root element ends only with its closing tag.
      {"<?xml version=\"1.0\" ?>\n<settings/>\n", 1},
      {"< ?xml version=\"1.0\" ?>\n<settings/>\n", 11},
      {"<? xml version=\"1.0\" ?>\n<settings/>\n", 11},
      {"<?xmlx version=\"1.0\" ?>\n<settings/>\n", 11},
      {"<settings/>\n", 11},
      {"", 11},
  };
  for (const Case& c : cases) {
    TestConfig config;
    EXPECT_EQ(config.Load(c.text), c.result) << c.text;
  }
}

TEST(KyXmlParserTest, StringFormatMarker) {
  struct Case {
    const char* first;
    unsigned format;
  } cases[] = {
      {"<?xml version=\"1.0\" encoding=\"UTF-8 (RAW)\" ?>\n", 0},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n", 1},
      {"<?xml version=\"1.0\" encoding=\"UTF-8 (ENC)\" ?>\n", 2},
      {"<?xml version=\"1.0\" encoding=\"UTF-8 (ALL)\" ?>\n", 3},
      // A UTF-8 marker shifts the bytes, so the marker is not seen.
      {"\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8 (RAW)\" ?>\n", 1},
  };
  for (const Case& c : cases) {
    TestConfig config;
    config.SetStringFormat(7);
    ASSERT_EQ(config.Load((std::string(c.first) + "<settings></settings>\n").c_str()), 0u)
        << c.first;
    EXPECT_EQ(config.GetFileStringFormat(), c.format) << c.first;
    EXPECT_EQ(config.GetStringFormat(), c.format) << c.first;
  }
}

TEST(KyXmlParserTest, TagsAttributesEnumsQuotesAndEntities) {
  TestConfig config;
  Messages messages;
  config.SetMessageHandler(&messages);
  ASSERT_EQ(config.LoadFile(DataPath("basic.xml").c_str()), 0u) << messages.All();
  EXPECT_TRUE(messages.lines.empty()) << messages.All();

  const unsigned general[] = {kGeneral};
  KyXmlTagInstance* g = config.Jump(general, 1);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->GetNumericAttributeValueOf(kPort)->GetValue(), 8080);
  EXPECT_EQ(g->GetNumericAttributeValueOf(kEnabled)->GetValue(), 0);
  EXPECT_EQ(g->GetNumericAttributeValueOf(kMode)->GetEnumValue(), kHigh);
  EXPECT_STREQ(g->GetStringAttributeValueOf(kComment)->GetValue()->GetUtf8(),
               "a \"quoted\" & <b> 'x' &foo; &lt;");
  EXPECT_FALSE(g->GetStringAttributeValueOf(kPassword)->HasExplicitValue());

  // Tags by name, by id and as id(name).
  const unsigned profiles[] = {kProfiles};
  KyXmlTagInstance* p = config.Jump(profiles, 1);
  ASSERT_EQ(p->GetNumChildren(), 4u);
  EXPECT_EQ(p->GetNumChildTagsOfType(kTcp), 3u);
  EXPECT_EQ(p->GetChildTagOfTypeWithIndex(kTcp, 2)->GetNumericAttributeValueOf(kPort)->GetValue(),
            3);

  // Serials follow document order; the foreign key resolved to T2.
  KyXmlTagInstance* root = config.Jump(nullptr, 0);
  EXPECT_EQ(root->GetSerial(), 1u);
  const unsigned users[] = {kUsers};
  KyXmlAttributeNumber* fk =
      config.Jump(users, 1)->GetChild(0)->GetNumericAttributeValueOf(kProfile);
  EXPECT_EQ(fk->GetFkeySerial(), p->GetChild(1)->GetSerial());
}

TEST(KyXmlParserTest, EnumByNameAndById) {
  for (const char* value : {"high", "3", "3(high)"}) {
    TestConfig config;
    ASSERT_EQ(config.Load(Doc(std::string("<general mode=\"") + value + "\"/>\n").c_str()), 0u);
    const unsigned general[] = {kGeneral};
    EXPECT_EQ(config.Jump(general, 1)->GetNumericAttributeValueOf(kMode)->GetEnumValue(), kHigh)
        << value;
  }
}

TEST(KyXmlParserTest, UnknownTagsAreSkippedWithWarnings) {
  TestConfig config;
  Messages messages;
  config.SetMessageHandler(&messages);
  std::string text =
      Doc("\t<bogus>\n"
          "\t\t<general port=\"1\"/>\n"
          "\t</bogus>\n"
          "\t<tcp/>\n"
          "\t<general port=\"2\" foo=\"x\"/>\n");
  EXPECT_EQ(config.Load(text.c_str()), kyxml::kLoadDroppedContent) << messages.All();
  EXPECT_TRUE(messages.Contains("Tag bogus is invalid as subtag of 1")) << messages.All();
  EXPECT_TRUE(messages.Contains("Invalid tag bogus. Skipping all until /bogus")) << messages.All();
  EXPECT_TRUE(messages.Contains("Line 3 character 3: ")) << messages.All();
  EXPECT_TRUE(messages.Contains("Tag 4 is invalid as subtag of 1")) << messages.All();
  EXPECT_TRUE(messages.Contains("Attribute foo is invalid in tag 2")) << messages.All();
  // The general inside the skipped tag was not taken; the later one was.
  const unsigned general[] = {kGeneral};
  KyXmlTagInstance* root = config.Jump(nullptr, 0);
  EXPECT_EQ(root->GetNumChildTagsOfType(kGeneral), 1u);
  EXPECT_EQ(config.Jump(general, 1)->GetNumericAttributeValueOf(kPort)->GetValue(), 2);
}

TEST(KyXmlParserTest, Singletons) {
  {
    TestConfig config;
    Messages messages;
    config.SetMessageHandler(&messages);
    std::string text = Doc("\t<general port=\"1\"/>\n\t<general port=\"2\"/>\n\t<profiles/>\n");
    EXPECT_EQ(config.Load(text.c_str()), kyxml::kLoadDroppedContent);
    EXPECT_TRUE(messages.Contains("Singleton tag 2 occurs more than once in 1")) << messages.All();
    EXPECT_EQ(config.Jump(nullptr, 0)->GetNumChildTagsOfType(kGeneral), 1u);
    EXPECT_EQ(config.Jump(nullptr, 0)->GetNumChildTagsOfType(kProfiles), 1u);
  }
  {
    // Ignore-duplicates: skipped silently, and the siblings after a
    // self-terminated duplicate are still read.
    TestConfig config;
    Messages messages;
    config.SetMessageHandler(&messages);
    std::string text =
        Doc("\t<extra level=\"1\"/>\n\t<extra level=\"2\"/>\n\t<general port=\"5\"/>\n"
            "\t<extra level=\"3\">\n\t\t<general port=\"6\"/>\n\t</extra>\n");
    EXPECT_EQ(config.Load(text.c_str()), 0u) << messages.All();
    EXPECT_TRUE(messages.lines.empty()) << messages.All();
    KyXmlTagInstance* root = config.Jump(nullptr, 0);
    EXPECT_EQ(root->GetNumChildTagsOfType(kExtra), 1u);
    EXPECT_EQ(root->GetFirstChildTagOfType(kExtra)->GetNumericAttributeValueOf(kLevel)->GetValue(),
              1);
    ASSERT_EQ(root->GetNumChildTagsOfType(kGeneral), 1u);
    EXPECT_EQ(root->GetFirstChildTagOfType(kGeneral)->GetNumericAttributeValueOf(kPort)->GetValue(),
              5);
  }
}

TEST(KyXmlParserTest, ErrorsAndRecovery) {
  struct Case {
    const char* name;
    std::string text;
    bool strict;
    unsigned result;
    const char* message;
  } cases[] = {
      {"truncated", std::string(kHead) + "<settings>\n\t<general port=\"1\"/>\n", false, 1,
       "Xml not terminated correctly, missing </0>"},
      {"closing mismatch", Doc("\t<profiles>\n\t</users>\n"), false, 1,
       "Xml not terminated correctly, missing </3>"},
      {"missing required", Doc("\t<profiles>\n\t\t<udp/>\n\t</profiles>\n"), false, 0,
       "Required attribute 1 is missing in 5"},
      {"not a number", Doc("\t<general port=\"abc\"/>\n"), false, kyxml::kLoadDroppedContent,
       "Value abc for attribute 2 must be a number"},
      {"bad enum", Doc("\t<general mode=\"7\"/>\n"), false, kyxml::kLoadDroppedContent,
       "Value 7 for attribute 4 is an invalid enumerate"},
      {"unquoted then quoted", Doc("\t<general port=5 comment=\"x\"/>\n"), false,
       kyxml::kLoadDroppedContent, "Syntax error"},
      {"no doctype, strict", Doc(""), true, 12, "Invalid <!doctype>. Probably checksum error."},
      {"upper-case doctype",
       std::string(kHead) + "<!DOCTYPE TestDoc 1 [00] \"x\" !>\n<settings/>\n", false, 12,
       "Invalid <!doctype>"},
      {"first element fails", std::string(kHead) + "<general/>\n", false, 5,
       "Tag 2 is invalid as subtag of 0"},
  };
  for (const Case& c : cases) {
    TestConfig config;
    Messages messages;
    config.SetMessageHandler(&messages);
    EXPECT_EQ(config.Load(c.text.c_str(), c.strict), c.result) << c.name << "\n" << messages.All();
    EXPECT_TRUE(messages.Contains(c.message)) << c.name << "\n" << messages.All();
  }
  // What was read before the truncation stays.
  TestConfig config;
  config.Load(cases[0].text.c_str());
  EXPECT_EQ(config.Jump(nullptr, 0)->GetNumChildTagsOfType(kGeneral), 1u);
}

TEST(KyXmlParserTest, SizeLimit) {
  TempRoot root;
  std::string big =
      std::string(kHead) + "<settings>\n" + std::string(kyxml::kMaxFileSize, ' ') + "</settings>\n";
  WriteFile(root.Path("big.xml"), big);
  TestConfig config;
  EXPECT_EQ(config.LoadFile(root.Path("big.xml").c_str()), kyxml::kFileUnreadable);
  EXPECT_EQ(config.LoadFile(root.Path("missing.xml").c_str()), kyxml::kFileUnreadable);
}

}  // namespace
