// Importing instances from another host configuration: what is listed, and
// what the copies hold, foreign keys included.
#include <gtest/gtest.h>

#include "editor/import_source.hpp"
#include "editor_test_support.hpp"

namespace {

using namespace editor_test;

const unsigned kModemsPath[] = {H::TAG_configuration, H::TAG_local_configuration,
                                H::TAG_host_computer, H::TAG_communication,
                                H::TAG_modem_definitions};
const unsigned kRolesPath[] = {H::TAG_configuration, H::TAG_local_configuration,
                               H::TAG_guest_users, H::TAG_guest_security, H::TAG_roles};
const unsigned kUsersPath[] = {H::TAG_configuration, H::TAG_local_configuration,
                               H::TAG_guest_users, H::TAG_guest_security,
                               H::TAG_system_authentication};

KyXmlTagInstance* AddNamed(H& config, const unsigned* path, unsigned count, unsigned tag,
                           unsigned nameId, const char* name) {
  KyXmlTagInstance* parent = config.Jump(path, count);
  if (parent == nullptr || parent->AddTag(tag) != 0) return nullptr;
  KyXmlTagInstance* added = parent->GetChild(parent->GetNumChildren() - 1);
  added->CompleteAttributes();
  added->GetStringAttributeValueOf(nameId)->SetValue(name, false);
  return added;
}

KyXmlTagInstance* Named(H& config, const unsigned* path, unsigned count, unsigned nameId,
                        const std::string& name) {
  KyXmlTagInstance* parent = config.Jump(path, count);
  for (unsigned i = 0; parent != nullptr && i < parent->GetNumChildren(); ++i) {
    KyXmlTagInstance* child = parent->GetChild(i);
    KyXmlAttributeString* a = child->GetStringAttributeValueOf(nameId);
    if (a != nullptr && a->GetValue() != nullptr && a->GetValue()->GetUcs1() == name) return child;
  }
  return nullptr;
}

TEST(ImportSource, ListsInstancesOfTheTagTypeInFileOrder) {
  ScratchDir dir;
  const std::string file = dir.Path("other.xml");
  {
    H other;
    other.LoadDefault();
    AddNamed(other, kModemsPath, 5, H::TAG_modem, H::name, "Zoom");
    KyXmlTagInstance* usr = AddNamed(other, kModemsPath, 5, H::TAG_modem, H::name, "USR");
    usr->GetNumericAttributeValueOf(H::maxbaud)->SetValue(9600);
    ASSERT_EQ(other.StoreFirstRunFile(file.c_str()), 0u);
  }
  H open;
  open.LoadDefault();
  KyXmlTagSyntax* modem = open.JumpSyntax(kModemsPath, 5)->FindChildSyntax(H::TAG_modem);
  ASSERT_NE(modem, nullptr);

  struct Case {
    std::string docType;
    std::string file;
    std::vector<std::string> labels;
  } cases[] = {
      {"ZelvoHost", file, {"Hayes", "Zoom", "USR"}},
      {"ZELVOHOST", file, {"Hayes", "Zoom", "USR"}},
      {"ZelvoStudent", file, {}},
      {"ZelvoHost", dir.Path("missing.xml"), {}},
  };
  for (const Case& c : cases) {
    editor::ImportSource source(c.file, modem, c.docType);
    std::vector<std::string> labels;
    for (const auto& candidate : source.Candidates()) labels.push_back(candidate.label);
    EXPECT_EQ(labels, c.labels) << c.docType << " " << c.file;
  }

  // Copy the last two under the open file's modem definitions.
  editor::ImportSource source(file, modem, "ZelvoHost");
  ASSERT_EQ(source.Candidates().size(), 3u);
  KyXmlTagInstance* target = open.Jump(kModemsPath, 5);
  const unsigned before = target->GetNumChildren();
  auto copies = editor::CopyInstances({source.Candidates()[1].instance,
                                       source.Candidates()[2].instance},
                                      modem, target, source.Config(), &open);
  source.Release();
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(target->GetNumChildren(), before + 2);
  EXPECT_EQ(target->GetChild(before), copies[0]);
  EXPECT_STREQ(copies[0]->GetStringAttributeValueOf(H::name)->GetValue()->GetUcs1(), "Zoom");
  EXPECT_STREQ(copies[1]->GetStringAttributeValueOf(H::name)->GetValue()->GetUcs1(), "USR");
  EXPECT_EQ(copies[1]->GetNumericAttributeValueOf(H::maxbaud)->GetValue(), 9600);
  // Every declared attribute is there, children are not copied.
  EXPECT_EQ(copies[0]->GetNumAttributesString() + copies[0]->GetNumAttributesNumber(),
            modem->GetNumAttributesString() + modem->GetNumAttributesNumber());
}

TEST(ImportSource, ForeignKeysFollowTheReferencedNameIntoTheOpenFile) {
  // The other file: roles Default role, Admins; users ann -> Admins, bob -> Ghosts.
  H other;
  other.LoadDefault();
  AddNamed(other, kRolesPath, 5, H::TAG_role, H::rolename, "Admins");
  KyXmlTagInstance* ghosts = AddNamed(other, kRolesPath, 5, H::TAG_role, H::rolename, "Ghosts");
  KyXmlTagInstance* ann = AddNamed(other, kUsersPath, 5, H::TAG_user, H::systemname, "ann");
  KyXmlTagInstance* bob = AddNamed(other, kUsersPath, 5, H::TAG_user, H::systemname, "bob");
  ann->GetNumericAttributeValueOf(H::system_role)
      ->SetValue(int(Named(other, kRolesPath, 5, H::rolename, "Admins")->GetSerial()));
  bob->GetNumericAttributeValueOf(H::system_role)->SetValue(int(ghosts->GetSerial()));

  // The open file has the roles in another order and no Ghosts.
  H open;
  open.LoadDefault();
  AddNamed(open, kRolesPath, 5, H::TAG_role, H::rolename, "Helpers");
  KyXmlTagInstance* admins = AddNamed(open, kRolesPath, 5, H::TAG_role, H::rolename, "Admins");
  KyXmlTagSyntax* user = open.JumpSyntax(kUsersPath, 5)->FindChildSyntax(H::TAG_user);
  KyXmlTagInstance* users = open.Jump(kUsersPath, 5);
  auto copies = editor::CopyInstances({ann, bob}, user, users, &other, &open);
  ASSERT_EQ(copies.size(), 2u);

  KyXmlAttributeNumber* annRole = copies[0]->GetNumericAttributeValueOf(H::system_role);
  EXPECT_EQ(annRole->GetFkeySerial(), admins->GetSerial());
  EXPECT_STREQ(annRole->GetFkeyString(&open)->GetUcs1(), "Admins");
  KyXmlAttributeNumber* bobRole = copies[1]->GetNumericAttributeValueOf(H::system_role);
  EXPECT_EQ(bobRole->GetFkeySerial(), bobRole->GetDefaultFkeySerial(&open));
  EXPECT_STREQ(bobRole->GetFkeyString(&open)->GetUcs1(), "Default role");
}

}  // namespace
