#include <cstdio>
#include <set>
#include <string>

#include "host_test_support.hpp"

using namespace host_test;

namespace {

void CountDeclarations(KyXmlTagSyntax* tag, unsigned& tags, unsigned& attributes) {
  for (unsigned i = 0; i < tag->GetNumChildren(); ++i) {
    KyXmlTagSyntax* child = tag->GetChild(i);
    ++tags;
    attributes += child->GetNumAttributesNumber() + child->GetNumAttributesString();
    CountDeclarations(child, tags, attributes);
  }
}

KyXmlTagSyntax* Declaration(H& config, std::initializer_list<unsigned> below) {
  std::vector<unsigned> path = {H::TAG_configuration, H::TAG_local_configuration};
  path.insert(path.end(), below.begin(), below.end());
  return config.JumpSyntax(path.data(), static_cast<unsigned>(path.size()));
}

// One line per tag (path, id, flags) and per attribute (name, id, type,
// flags, default, range, enumeration ids or foreign-key path).
void Dump(H& config, KyXmlTagSyntax* tag, const std::string& path, std::string& out) {
  for (unsigned i = 0; i < tag->GetNumChildren(); ++i) {
    KyXmlTagSyntax* child = tag->GetChild(i);
    const std::string childPath =
        (path.empty() ? "" : path + "/") + config.GetTagName(child->GetId(), 0);
    char line[256];
    snprintf(line, sizeof line, "%s id=%u flags=0x%X \"%s\"\n", childPath.c_str(), child->GetId(),
             child->GetFlags(), config.GetTagName(child->GetId(), 1));
    out += line;
    for (int kind = 0; kind < 2; ++kind) {
      unsigned n = kind == 0 ? child->GetNumAttributesNumber() : child->GetNumAttributesString();
      for (unsigned j = 0; j < n; ++j) {
        KyXmlAttributeSyntax* a =
            kind == 0 ? child->GetAttributeNumber(j) : child->GetAttributeString(j);
        std::string value;
        if (kind == 0) {
          value = std::to_string(a->GetDefaultNumber());
        } else if (a->GetDefaultString() == nullptr || a->GetDefaultString()->IsNull()) {
          value = "(none)";
        } else {
          value = std::string("\"") + a->GetDefaultString()->GetUcs1() + "\"";
        }
        std::string list;
        for (unsigned k = 0; k < a->GetNumEnumValues(); ++k) {
          list += (k == 0 ? " list=" : ",") + std::to_string(a->GetEnumValue(k));
        }
        snprintf(line, sizeof line, "  %s id=%u type=%u flags=0x%X min=%d max=%d \"%s\"",
                 config.GetAttributeName(a->GetId(), 0), a->GetId(), a->GetType(), a->GetFlags(),
                 a->GetMinimum(), a->GetMaximum(), config.GetAttributeName(a->GetId(), 1));
        out += line + list + " default=" + value + "\n";
      }
    }
    Dump(config, child, childPath, out);
  }
}

}  // namespace

// The whole declaration tree matches the reviewed dump.
TEST(HostSchemaTest, DeclarationsMatchGolden) {
  H config;
  std::string dump;
  Dump(config, config.GetTreeSyntax(), "", dump);
  const std::string golden = ReadFile(DataPath("schema_dump.txt"));
  if (golden.empty()) WriteFile(DataPath("schema_dump.txt.new"), dump);
  EXPECT_EQ(dump, golden);
}

TEST(HostSchemaTest, DeclaresEveryTagAndAttribute) {
  H config;
  unsigned tags = 0, attributes = 0;
  CountDeclarations(config.GetTreeSyntax(), tags, attributes);
  EXPECT_EQ(tags, 69u);
  EXPECT_EQ(attributes, 246u);

  // Every declared id has a name in both languages, and the file names of
  // tags and attributes are unique (the parser maps names back to ids).
  for (KyXmlLanguage language : {0u, 1u}) {
    std::set<std::string> tagNames, attributeNames;
    for (unsigned id = 1; id <= 108; ++id) {
      const char* name = config.GetTagName(id, language);
      ASSERT_NE(name, nullptr) << id;
      if (language == 0) {
        EXPECT_TRUE(tagNames.insert(name).second) << name;
      }
    }
    for (unsigned id = 1; id <= 272; ++id) {
      const char* name = config.GetAttributeName(id, language);
      ASSERT_NE(name, nullptr) << id;
      if (language == 0) {
        EXPECT_TRUE(attributeNames.insert(name).second) << name;
      }
    }
    for (unsigned id = 1; id <= 44; ++id) ASSERT_NE(config.GetEnumName(id, language), nullptr);
  }
  EXPECT_STREQ(config.GetTagName(H::TAG_portal, 0), "portal");
  EXPECT_STREQ(config.GetTagName(H::TAG_portal, 1), "Zelvo Portal");
  EXPECT_STREQ(config.GetAttributeName(H::logevt_stoptunnel, 0), "logevt_stoptunnel");
  EXPECT_STREQ(config.GetEnumName(H::ENUM_portal_access_rights, 1), "Zelvo Portal access rights");
}

TEST(HostSchemaTest, SameAttributeIdDeclaredTwiceKeepsItsOwnDefault) {
  H config;
  KyXmlTagSyntax* tcp = Declaration(
      config, {H::TAG_host_computer, H::TAG_communication, H::TAG_profiles, H::TAG_tcp});
  KyXmlTagSyntax* udp = Declaration(
      config, {H::TAG_host_computer, H::TAG_communication, H::TAG_profiles, H::TAG_udp});
  ASSERT_NE(tcp, nullptr);
  ASSERT_NE(udp, nullptr);
  EXPECT_STREQ(tcp->GetStringAttributeValueOf(H::profile_name)->GetDefaultString()->GetUcs1(),
               "TCP 1");
  EXPECT_STREQ(udp->GetStringAttributeValueOf(H::profile_name)->GetDefaultString()->GetUcs1(),
               "UDP 1");
  KyXmlAttributeSyntax* mtu = udp->GetNumericAttributeValueOf(H::mtu);
  ASSERT_NE(mtu, nullptr);
  EXPECT_TRUE(mtu->HasMinimum());
  EXPECT_EQ(mtu->GetMinimum(), 512);

  KyXmlTagSyntax* naming =
      Declaration(config, {H::TAG_host_computer, H::TAG_hostname, H::TAG_naming});
  KyXmlAttributeSyntax* mode = naming->GetNumericAttributeValueOf(H::naming_mode);
  ASSERT_EQ(mode->GetNumEnumValues(), 2u);
  EXPECT_EQ(mode->GetEnumValue(0), H::ENUM_naming_mode_computername);
  EXPECT_EQ(mode->GetEnumValue(1), H::ENUM_naming_mode_enter_or_leave_blank);
}

TEST(HostSchemaTest, PortalOnlyHidesTheOtherProfiles) {
  for (bool portalOnly : {false, true}) {
    H config(portalOnly);
    for (unsigned id : {H::TAG_lumacast, H::TAG_tcp, H::TAG_udp, H::TAG_serial, H::TAG_portal}) {
      KyXmlTagSyntax* tag =
          Declaration(config, {H::TAG_host_computer, H::TAG_communication, H::TAG_profiles, id});
      ASSERT_NE(tag, nullptr) << id;
      EXPECT_EQ(tag->IsHidden(), portalOnly && id != H::TAG_portal) << id;
    }
  }
}

// The default document, rendered in plain form, matches the golden file.
TEST(HostSchemaTest, DefaultDocumentMatchesGolden) {
  H config;
  ASSERT_EQ(config.LoadDefault(), 0u);
  const std::string rendered = Render(config);
  const std::string golden = ReadFile(DataPath("default_host.xml"));
  if (golden.empty()) WriteFile(DataPath("default_host.xml.new"), rendered);
  EXPECT_EQ(rendered, golden);
}
