// XSD writer: a golden file, and xmllint's verdict on a stored document.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "config/kyxml/kyxml_constants.hpp"
#include "test_schema.hpp"

namespace {

using namespace kyxml_test;

std::string Xsd(KyXmlConfig& config, unsigned mode) {
  std::vector<char> buffer(1 << 16, 0);
  unsigned long length = 0;
  unsigned r = config.StoreSyntax(buffer.data(), buffer.size(), &length, mode);
  return std::to_string(r) + ":" + std::string(buffer.data(), length < buffer.size() ? length : 0);
}

TEST(KyXmlXsdTest, MatchesGoldenFile) {
  TestConfig config;
  EXPECT_EQ(Xsd(config, 1), "0:" + ReadFile(DataPath("test_schema.xsd")));
}

TEST(KyXmlXsdTest, Mode0WritesAnEmptySchema) {
  TestConfig config;
  EXPECT_EQ(Xsd(config, 0),
            "1:<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
            "<xsd:schema attributeFormDefault=\"unqualified\" elementFormDefault=\"qualified\" "
            "version=\"1.0\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">\n"
            "</xsd:schema>");
  std::vector<char> small(8, 0);
  unsigned long length = 0;
  EXPECT_EQ(config.StoreSyntax(small.data(), small.size(), &length, 1), kyxml::kOutOfMemory);
  EXPECT_EQ(length, Xsd(config, 1).size() - 2);
  EXPECT_EQ(config.StoreSyntax(small.data(), small.size(), &length, 2), kyxml::kOutOfMemory);
}

TEST(KyXmlXsdTest, XmllintAcceptsAStoredDocument) {
  if (std::system("command -v xmllint >/dev/null 2>&1") != 0) GTEST_SKIP() << "xmllint absent";
  TempRoot root;
  TestConfig config;
  ASSERT_EQ(config.StoreSyntaxFile(root.Path("schema.xsd").c_str()), 0u);
  ASSERT_EQ(config.LoadDefault(), 0u);
  config.SetTagFormat(2);
  config.SetStringFormat(1);
  const unsigned general[] = {kGeneral};
  config.Jump(general, 1)->GetNumericAttributeValueOf(kPort)->SetValue(443);
  config.Jump(general, 1)->GetStringAttributeValueOf(kComment)->SetValue("a \"b\" & <c>", false);
  ASSERT_EQ(config.StoreFile(root.Path("doc.xml").c_str(), 0, true), 0u);
  std::string cmd = "xmllint --noout --schema '" + root.Path("schema.xsd") + "' '" +
                    root.Path("doc.xml") + "' >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << ReadFile(root.Path("doc.xml"));

  // A value outside the declared range is caught by the schema.
  config.Jump(general, 1)->GetNumericAttributeValueOf(kPort)->SetValue(70000);
  ASSERT_EQ(config.StoreFile(root.Path("doc.xml").c_str(), 0, true), 0u);
  EXPECT_NE(std::system(cmd.c_str()), 0);
}

}  // namespace
