// XSD writer: writes a configuration's schema as a W3C XML Schema document.
// Every tag syntax becomes a complex type, every number with limits, enum,
// foreign key and limited string a simple type; only the root element is
// declared as an element.
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "config/kyxml/kyxml.hpp"
#include "config/kyxml/kyxml_config.hpp"
#include "config/kyxml/kyxml_constants.hpp"
#include "config/kyxml/kyxml_format.hpp"

namespace {

using kyxml::Format;

const char* Text(const char* name) {
  return name != nullptr ? name : "";
}

std::string Escaped(const char* text) {
  char* escaped = KyXmlAttributeString::InsertEscapes(text);
  if (escaped == nullptr) return "Escape insert error";
  std::string out(escaped);
  std::free(escaped);
  return out;
}

}  // namespace

unsigned KyXmlTagSyntax::Store(char* buffer, unsigned long size, unsigned long* length,
                               unsigned mode, KyXmlConfig* config, int depth) {
  if (mode != 1) return 1;
  StoreXsd(buffer, size, length, config, depth);
  return 0;
}

unsigned KyXmlTagSyntax::StoreXsd(char* buffer, unsigned long size, unsigned long* length,
                                  KyXmlConfig* config, int depth) {
  const unsigned d = depth < 0 ? 0u : static_cast<unsigned>(depth);
  auto line = [&](unsigned tabs, const std::string& text) {
    Indent(buffer, size, length, tabs);
    KyXmlAppend(buffer, size, length, text.c_str());
  };
  auto tagName = [&](unsigned id) { return Text(config->GetTagName(id)); };
  auto attrName = [&](unsigned id) { return Text(config->GetAttributeName(id)); };
  const char* myName = tagName(GetId());

  if (dynamic_cast<KyXmlTreeSyntax*>(GetParent()) != nullptr) {
    line(d, Format("<xsd:element name=\"%s\" type=\"%s_%u_Type\" />\n", myName, myName, GetId()));
  }

  for (unsigned i = 0; i < GetNumAttributesNumber(); ++i) {
    KyXmlAttributeSyntax* a = GetAttributeNumber(i);
    if (a == nullptr) continue;
    const char* name = attrName(a->GetId());
    switch (a->GetType()) {
      case KYXML_TYPE_FKEY:
        line(d, Format("<xsd:simpleType name=\"%s_%u_ForeignKeyType\">\n", name, a->GetId()));
        line(d + 1, "<xsd:restriction base=\"xsd:int\">\n");
        line(d + 2, "<xsd:minInclusive value=\"0\" />\n");
        line(d + 1, "</xsd:restriction>\n");
        line(d, "</xsd:simpleType>\n");
        break;
      case KYXML_TYPE_ENUM:
        line(d, Format("<xsd:simpleType name=\"%s_%u_EnumType\">\n", name, a->GetId()));
        line(d + 1, "<xsd:restriction base=\"xsd:NMTOKEN\">\n");
        for (unsigned e = 0; e < a->GetNumEnumValues(); ++e) {
          line(d + 2, Format("<xsd:enumeration value=\"%s\" />\n",
                             Escaped(config->GetEnumName(a->GetEnumValue(e))).c_str()));
        }
        line(d + 1, "</xsd:restriction>\n");
        line(d, "</xsd:simpleType>\n");
        break;
      case KYXML_TYPE_NUMBER:
        if (!a->HasXsdAttributes()) break;
        line(d, Format("<xsd:simpleType name=\"%s_%u_IntType\">\n", name, a->GetId()));
        line(d + 1, "<xsd:restriction base=\"xsd:int\">\n");
        if (a->HasMinimum())
          line(d + 2, Format("<xsd:minInclusive value=\"%d\" />\n", a->GetMinimum()));
        if (a->HasMaximum())
          line(d + 2, Format("<xsd:maxInclusive value=\"%d\" />\n", a->GetMaximum()));
        line(d + 1, "</xsd:restriction>\n");
        line(d, "</xsd:simpleType>\n");
        break;
      default:
        break;
    }
  }

  for (unsigned i = 0; i < GetNumAttributesString(); ++i) {
    KyXmlAttributeSyntax* a = GetAttributeString(i);
    if (a == nullptr || !a->HasXsdAttributes()) continue;
    line(d,
         Format("<xsd:simpleType name=\"%s_%u_StringType\">\n", attrName(a->GetId()), a->GetId()));
    if (a->GetType() == KYXML_TYPE_STRING || a->GetType() == KYXML_TYPE_SHORTCUT) {
      line(d + 1, "<xsd:restriction base=\"xsd:string\">\n");
      if (a->HasMinimum()) line(d + 2, Format("<xsd:minLength value=\"%d\" />\n", a->GetMinimum()));
      if (a->HasMaximum()) line(d + 2, Format("<xsd:maxLength value=\"%d\" />\n", a->GetMaximum()));
      line(d + 1, "</xsd:restriction>\n");
    }
    line(d, "</xsd:simpleType>\n");
  }

  line(d, Format("<xsd:complexType name=\"%s_%u_Type\">\n", myName, GetId()));
  if (GetNumChildren() > 0) {
    line(d + 1, "<xsd:choice minOccurs=\"0\" maxOccurs=\"unbounded\">\n");
    for (unsigned i = 0; i < GetNumChildren(); ++i) {
      KyXmlTagSyntax* child = GetChild(i);
      if (child == nullptr) continue;
      const char* childName = tagName(child->GetId());
      line(d + 2, Format("<xsd:element name=\"%s\" type=\"%s_%u_Type\" />\n", childName, childName,
                         child->GetId()));
    }
    line(d + 1, "</xsd:choice>\n");
  }

  for (unsigned i = 0; i < GetNumAttributesNumber(); ++i) {
    KyXmlAttributeSyntax* a = GetAttributeNumber(i);
    if (a == nullptr) continue;
    const char* name = attrName(a->GetId());
    unsigned aid = a->GetId();
    std::string text;
    bool required = a->IsRequired();
    switch (a->GetType()) {
      case KYXML_TYPE_NUMBER:
        text = a->HasXsdAttributes()
                   ? Format("<xsd:attribute name=\"%s\" type=\"%s_%u_IntType\"", name, name, aid)
                   : Format("<xsd:attribute name=\"%s\" type=\"xsd:int\"", name);
        if (required)
          text += " use=\"required\"";
        else
          text += Format(" default=\"%d\"", a->GetDefaultNumber());
        break;
      case KYXML_TYPE_ENUM:
        text = Format("<xsd:attribute name=\"%s\" type=\"%s_%u_EnumType\"", name, name, aid);
        if (required)
          text += " use=\"required\"";
        else
          text +=
              Format(" default=\"%s\"", Escaped(config->GetEnumName(a->GetEnumValue(0))).c_str());
        break;
      case KYXML_TYPE_BOOLEAN:
        text = Format("<xsd:attribute name=\"%s\" type=\"xsd:boolean\"", name);
        if (required)
          text += " use=\"required\"";
        else
          text += a->GetDefaultNumber() != 0 ? " default=\"true\"" : " default=\"false\"";
        break;
      case KYXML_TYPE_FKEY:
        text = Format("<xsd:attribute name=\"%s\" type=\"%s_%u_ForeignKeyType\"", name, name, aid);
        if (required) text += " use=\"required\"";
        break;
      default:
        text = Format("<xsd:attribute name=\"%s\" type=\"error\">\n", name);
        break;
    }
    line(d + 1, text + " />\n");
  }

  for (unsigned i = 0; i < GetNumAttributesString(); ++i) {
    KyXmlAttributeSyntax* a = GetAttributeString(i);
    if (a == nullptr) continue;
    const char* name = attrName(a->GetId());
    unsigned type = a->GetType();
    std::string text;
    if (type == KYXML_TYPE_STRING || type == KYXML_TYPE_SHORTCUT || type == KYXML_TYPE_TEXT) {
      text = a->HasXsdAttributes() ? Format("<xsd:attribute name=\"%s\" type=\"%s_%u_StringType\"",
                                            name, name, a->GetId())
                                   : Format("<xsd:attribute name=\"%s\" type=\"xsd:string\"", name);
      const KyString* def = a->GetDefaultString();
      if (a->IsRequired()) {
        text += " use=\"required\"";
      } else if (def != nullptr && !def->IsNull()) {
        // Escaped, so that a default holding a quotation mark or an
        // ampersand keeps the schema well-formed.
        const char* utf8 = def->GetUtf8();
        text += Format(" default=\"%s\"", Escaped(utf8 != nullptr ? utf8 : "").c_str());
      }
    } else {
      text = Format("<xsd:attribute name=\"%s\" type=\"error\"", name);
    }
    line(d + 1, text + " />\n");
  }

  line(d, "</xsd:complexType>\n");

  for (unsigned i = 0; i < GetNumChildren(); ++i) {
    KyXmlTagSyntax* child = GetChild(i);
    if (child != nullptr && child != this) child->StoreXsd(buffer, size, length, config, depth);
  }
  return 0;
}

unsigned KyXmlTreeSyntax::Store(char* buffer, unsigned long size, unsigned long* length,
                                unsigned mode, KyXmlConfig* config) {
  KyXmlTagSyntax* root = GetChild(0);
  if (root == nullptr) return mode == 1 ? 0 : 1;
  return root->KyXmlTagSyntax::Store(buffer, size, length, mode, config, 0);
}

unsigned KyXmlConfig::StoreSyntax(char* buffer, unsigned long size, unsigned long* length,
                                  unsigned mode) {
  if (length == nullptr || document_ == nullptr || schema_ == nullptr || buffer == nullptr ||
      size == 0 || mode >= 2) {
    return kyxml::kOutOfMemory;
  }
  static const char kFirst[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n";
  *length = sizeof(kFirst) - 1;
  if (*length < size) std::snprintf(buffer, size, "%s", kFirst);
  KyXmlAppend(buffer, size, length,
              "<xsd:schema attributeFormDefault=\"unqualified\" elementFormDefault=\"qualified\" "
              "version=\"1.0\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">\n");
  unsigned result = schema_->Store(buffer, size, length, mode, this);
  KyXmlAppend(buffer, size, length, "</xsd:schema>");
  if (*length >= size) return kyxml::kOutOfMemory;
  return result;
}

unsigned KyXmlConfig::StoreSyntaxFile(const char* path) {
  if (path == nullptr) return kyxml::kFileError;
  std::vector<char> buffer;
  unsigned long length = 0;
  unsigned result;
  try {
    buffer.assign(0x100000, 0);
    result = StoreSyntax(buffer.data(), buffer.size(), &length, 1);
    if (result == kyxml::kOutOfMemory && length > 0) {
      buffer.assign(length + 8, 0);
      length = 0;
      result = StoreSyntax(buffer.data(), buffer.size(), &length, 1);
    }
  } catch (const std::bad_alloc&) {
    return kyxml::kOutOfMemory;
  }
  if (result != 0) return result;
  FILE* file = std::fopen(path, "wb");
  if (file == nullptr) return kyxml::kFileError;
  bool ok = std::fwrite(buffer.data(), 1, length, file) == length;
  ok = std::fclose(file) == 0 && ok;
  return ok ? 0 : kyxml::kFileError;
}
