// Schema model and document tree.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "config/kyxml/kyxml_constants.hpp"
#include "test_schema.hpp"

namespace {

using namespace kyxml_test;

TEST(KyXmlUtilTest, Helpers) {
  const char list[] = "one\0two\0";
  EXPECT_STREQ(KyXml::GetString(0, list), "one");
  EXPECT_STREQ(KyXml::GetString(1, list), "one");
  EXPECT_STREQ(KyXml::GetString(2, list), "two");
  EXPECT_EQ(KyXml::GetString(3, list), nullptr);
  EXPECT_EQ(KyXml::GetString(1, nullptr), nullptr);
  EXPECT_EQ(KyXml::HexValue(15), 'F');
  EXPECT_EQ(KyXml::HexValue(16), 127);
  EXPECT_EQ(KyXml::DecValue('a'), 16u);
  EXPECT_EQ(KyXml::DecValue('C'), 12u);
  EXPECT_TRUE(KyXml::IsNumber(""));
  EXPECT_FALSE(KyXml::IsNumber("12a"));
  const char text[] = "a\"b>c\">d";
  const char* end = text + std::strlen(text);
  EXPECT_EQ(KyXml::FindChar('>', text, end, false), text + 3);
  EXPECT_EQ(KyXml::FindChar('>', text, end, true), text + 6);
  for (int i = 0; i < 200; ++i) EXPECT_LT(KyXml::Rand(16), 16u);
}

TEST(KyXmlSchemaTest, DeclarationsAndFlags) {
  KyXmlTagSyntax tag(5, 0x004);
  KyXmlAttributeSyntax* e = tag.AddAttributeEnum(3, nullptr, 0, 0x0001);
  EXPECT_EQ(e->GetFlags(), 0x0001u);
  EXPECT_EQ(e->GetNumEnumValues(), 0u);
  const unsigned path[] = {3, 4};
  KyXmlAttributeSyntax* fk = tag.AddAttributeFkey(6, path, 2, 1, 0);
  fk->SetMinimum(99);
  EXPECT_EQ(fk->GetMinimum(), 1);  // the display attribute id stays
  KyXmlAttributeSyntax* hidden = tag.AddAttributeString(7, nullptr, 0x0080);
  EXPECT_TRUE(hidden->IsHidden());
  EXPECT_TRUE(hidden->IsHashedCaseSensitive());
  EXPECT_EQ(hidden->GetDefaultString(), nullptr);
  KyXmlAttributeSyntax* n = tag.AddAttributeNumber(2, 5, 0);
  EXPECT_EQ(n->GetMinimum(), INT_MIN);
  n->SetMinimum(1);
  EXPECT_EQ(n->GetMinimum(), 1);
  EXPECT_TRUE(n->HasXsdAttributes());
  n->SetDefault("text", 0, false);  // wrong type: no change
  EXPECT_EQ(n->GetDefaultNumber(), 5);
  EXPECT_EQ(tag.GetNumAttributesNumber(), 3u);
  EXPECT_EQ(tag.GetNumAttributesString(), 1u);
  EXPECT_EQ(tag.GetAttributeString(1), nullptr);
}

TEST(KyXmlTreeTest, RemoveChildLeavesNoDanglingPointer) {
  KyXmlTagInstance parent;
  auto* a = new KyXmlTagInstance();
  auto* b = new KyXmlTagInstance();
  parent.AddChild(a);
  parent.AddChild(b);
  EXPECT_EQ(parent.RemoveChild(a), 1);
  EXPECT_EQ(parent.GetNumChildren(), 1u);
  EXPECT_EQ(parent.GetChild(0), b);
  EXPECT_EQ(parent.RemoveChild(a), 0);
  delete b;  // a member deleted directly leaves its owner's list
  EXPECT_EQ(parent.GetNumChildren(), 0u);

  // A child taken out without deleting it outlives its former parent.
  auto* other = new KyXmlTagInstance();
  auto* moved = new KyXmlTagInstance();
  other->AddChild(moved);
  EXPECT_EQ(other->RemoveChildNoDelete(0, true), 0u);
  EXPECT_EQ(other->GetNumChildren(), 0u);
  delete other;
  EXPECT_EQ(moved->GetParent(), nullptr);
  delete moved;
}

TEST(KyXmlTreeTest, DefaultDocument) {
  TestConfig config;
  ASSERT_EQ(config.LoadDefault(), 0u);
  KyXmlTagInstance* root = config.Jump(nullptr, 0);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->GetSerial(), 1u);
  EXPECT_EQ(root->GetChild(0)->GetSerial(), 2u);
  // users/user (0x040) and its subtree are not built.
  const unsigned users[] = {kUsers};
  ASSERT_NE(config.Jump(users, 1), nullptr);
  EXPECT_EQ(config.Jump(users, 1)->GetNumChildren(), 0u);

  const unsigned general[] = {kGeneral};
  KyXmlTagInstance* g = config.Jump(general, 1);
  ASSERT_NE(g, nullptr);
  KyXmlAttributeNumber* port = g->GetNumericAttributeValueOf(kPort);
  EXPECT_FALSE(port->HasExplicitValue());
  EXPECT_EQ(port->GetValue(), 6502);
  port->SetValue(7);
  EXPECT_EQ(port->GetValue(), 7);
  port->UnsetValue();
  EXPECT_EQ(port->GetValue(), 6502);
  KyXmlAttributeNumber* mode = g->GetNumericAttributeValueOf(kMode);
  EXPECT_EQ(mode->GetEnumValue(), kLow);
  EXPECT_EQ(mode->SetEnumValue(99), 0xFFFFFFFFu);
  EXPECT_EQ(mode->GetEnumValue(), kLow);
  EXPECT_EQ(mode->SetEnumValue(kOff), 2u);
  EXPECT_EQ(mode->GetEnumValue(), kOff);
  EXPECT_STREQ(g->GetStringAttributeValueOf(kComment)->GetValue()->GetUtf8(), "none");
  EXPECT_EQ(g->GetStringAttributeValueOf(kPassword)->GetValue(), nullptr);

  // Cursor.
  const unsigned bad[] = {kProfiles, kUsers};
  EXPECT_EQ(config.Jump(bad, 2), nullptr);
  EXPECT_NE(config.JumpDown(kTcp), nullptr);  // continues from profiles
  EXPECT_EQ(config.JumpUp()->GetId(), kProfiles);
  EXPECT_EQ(config.JumpUp()->GetId(), kSettings);
  EXPECT_EQ(config.JumpUp(), nullptr);
}

TEST(KyXmlTreeTest, UniqueValuesAndForeignKeys) {
  TestConfig config;
  ASSERT_EQ(config.LoadDefault(), 0u);
  const unsigned path[] = {kProfiles};
  KyXmlTagInstance* profiles = config.Jump(path, 1);
  ASSERT_EQ(profiles->AddTag(kTcp), 0u);
  ASSERT_EQ(profiles->AddTag(kUsers), kyxml::kNoSuchTag);
  KyXmlTagInstance* tcp2 = profiles->GetChild(2);
  KyXmlAttributeString* name2 = tcp2->GetStringAttributeValueOf(kName);
  ASSERT_NE(name2, nullptr);
  // A value that a sibling of another tag already has gets a synthetic one.
  name2->SetValue("UDP 1", false);
  EXPECT_TRUE(name2->HasSyntheticValue());
  EXPECT_STRNE(name2->GetValue()->GetUtf8(), "UDP 1");
  EXPECT_EQ(std::string(name2->GetValue()->GetUtf8()).rfind("0x", 0), 0u);
  name2->SetValue("", false);
  EXPECT_TRUE(name2->HasSyntheticValue());
  name2->SetValue("TCP 2", false);
  EXPECT_FALSE(name2->HasSyntheticValue());
  EXPECT_STREQ(name2->GetValue()->GetUtf8(), "TCP 2");

  // Foreign keys resolve against the children of profiles by name.
  const unsigned usersPath[] = {kUsers};
  KyXmlTagInstance* users = config.Jump(usersPath, 1);
  ASSERT_EQ(users->AddTag(kUser), 0u);
  KyXmlAttributeNumber* fk = users->GetChild(0)->GetNumericAttributeValueOf(kProfile);
  ASSERT_NE(fk, nullptr);
  EXPECT_EQ(fk->GetNumFkeyValues(&config), 3u);
  EXPECT_EQ(fk->GetFkeySerial(KyString("TCP 2", false), config.GetTreeInstance()),
            tcp2->GetSerial());
  EXPECT_EQ(fk->GetFkeySerial(KyString("nope", false), config.GetTreeInstance()), 0u);
  fk->SetValue(static_cast<int>(tcp2->GetSerial()));
  EXPECT_STREQ(fk->GetFkeyString(&config)->GetUtf8(), "TCP 2");
  char label[64];
  users->GetChild(0)->GetStringAttributeValueOf(kName)->SetValue("bob", false);
  EXPECT_STREQ(users->GetChild(0)->GetUniqueName(label, &config, sizeof(label)), "bob");
  char small[3];
  EXPECT_STREQ(users->GetChild(0)->GetUniqueName(small, &config, sizeof(small)), "bo");
}

TEST(KyXmlConfigTest, LanguagesAndNames) {
  TestConfig only0(false);
  EXPECT_EQ(only0.SetLanguage(1), 0u);
  TestConfig config;
  EXPECT_EQ(config.SetLanguage(1), 1u);
  EXPECT_STREQ(config.GetTagName(kTcp), "TCP");
  EXPECT_STREQ(config.GetEnumName(kHigh, 7), "high");
  EXPECT_EQ(config.GetTagName(99), nullptr);
}

class RecordingView : public KyXmlConfigView {
 public:
  void DrawAttributeFkey(void*, const char* name, KyXmlConfig*, KyXmlAttributeNumber*) override {
    rows.push_back(std::string("fkey ") + name);
  }
  void DrawAttributeBool(void*, const char* name, KyXmlAttributeNumber*) override {
    rows.push_back(std::string("bool ") + name);
  }
  void DrawAttributeNumber(void*, const char* name, KyXmlAttributeNumber*) override {
    rows.push_back(std::string("number ") + name);
  }
  void DrawAttributeEnum(void*, const char* name, const char*, KyXmlAttributeNumber*) override {
    rows.push_back(std::string("enum ") + name);
  }
  void DrawAttributeString(void*, const char* name, KyXmlAttributeString*) override {
    rows.push_back(std::string("string ") + name);
  }
  void* DrawTag(void* parent, const char* label, KyXmlTagInstance*) override {
    rows.push_back(std::string(parent == nullptr ? "" : "  ") + "tag " + label);
    return this;
  }
  std::vector<std::string> rows;
};

TEST(KyXmlConfigTest, DrawIntoAView) {
  TestConfig config;
  RecordingView view;
  ASSERT_EQ(config.LoadFile(static_cast<const char*>(nullptr)), 0u);  // the default document
  config.SetLanguage(1);
  ASSERT_EQ(config.Draw(nullptr, &view), 0u);
  const std::vector<std::string> tags = {"tag Settings", "  tag General", "  tag Profiles",
                                         "  tag TCP 1",  "  tag UDP 1",   "  tag Users",
                                         "  tag Extra"};
  EXPECT_EQ(view.rows, tags);
  view.rows.clear();
  const unsigned general[] = {kGeneral};
  config.Jump(general, 1)->DrawAttributes(nullptr, &config, &view);
  const std::vector<std::string> attributes = {"number Port", "bool Enabled", "enum Mode",
                                               "string Comment", "string Password"};
  EXPECT_EQ(view.rows, attributes);
}

TEST(KyXmlConfigTest, LoadsUseTheCurrentLanguage) {
  TestConfig config;
  config.SetLanguage(1);
  Messages messages;
  config.SetMessageHandler(&messages);
  const char text[] =
      "<?xml version=\"1.0\" ?>\n<Settings>\n\t<general Port=\"1\"/>\n</Settings>\n";
  EXPECT_EQ(config.Load(text), kyxml::kLoadDroppedContent);
  EXPECT_TRUE(messages.Contains("Tag general is invalid as subtag of 1")) << messages.All();
}

TEST(KyXmlConfigTest, ConcurrentDefaultBuildsKeepTheirSerials) {
  auto work = [](bool* ok) {
    TestConfig config;
    for (int i = 0; i < 40; ++i) {
      config.LoadDefault();
      KyXmlTagInstance* root = config.Jump(nullptr, 0);
      const unsigned extra[] = {kExtra};
      // Seven instances, numbered 1 to 7 in creation order.
      if (root->GetSerial() != 1 || config.Jump(extra, 1)->GetSerial() != 7) *ok = false;
    }
  };
  bool ok1 = true, ok2 = true;
  std::thread a(work, &ok1), b(work, &ok2);
  a.join();
  b.join();
  EXPECT_TRUE(ok1);
  EXPECT_TRUE(ok2);
}

}  // namespace
