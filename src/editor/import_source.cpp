#include "editor/import_source.hpp"

#include <cstring>
#include <new>

namespace editor {

namespace {

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Ucs1(const KyString* text) {
  const char* bytes = text != nullptr ? text->GetUcs1() : nullptr;
  return bytes != nullptr ? std::string(bytes) : std::string();
}

// The target entry that shows the same text as the source's reference, else
// the declaration's default.
unsigned MapForeignKey(const KyXmlAttributeNumber& source, KyXmlAttributeNumber& copy,
                       KyXmlConfig* sourceConfig, KyXmlConfig* targetConfig) {
  const KyString* shown = source.GetFkeyString(sourceConfig);
  if (shown != nullptr && !shown->IsNull()) {
    const std::string wanted = Ucs1(shown);
    const unsigned count = copy.GetNumFkeyValues(targetConfig);
    for (unsigned i = 0; i < count; ++i) {
      const unsigned serial = copy.GetFkeySerial(static_cast<int>(i), targetConfig);
      const KyString* text = copy.GetFkeyString(serial, targetConfig);
      if (text != nullptr && !text->IsNull() && Ucs1(text) == wanted) return serial;
    }
  }
  return copy.GetDefaultFkeySerial(targetConfig);
}

}  // namespace

ImportSource::ImportSource(const std::string& fileName, KyXmlTagSyntax* tagSyntax,
                           const std::string& docType) {
  if (tagSyntax == nullptr) return;
  // Tag ids from the document's root tag down to tagSyntax.
  int ancestors = 0;
  for (KyXml* node = tagSyntax->GetParent(); node != nullptr && ancestors < 200;
       node = node->GetParent())
    ++ancestors;
  const int depth = ancestors - 2;
  if (depth < 0 || depth > 127) return;
  std::vector<unsigned> path(static_cast<size_t>(depth) + 1);
  KyXml* node = tagSyntax;
  for (int i = depth; i >= 0 && node != nullptr; --i) {
    path[static_cast<size_t>(i)] = static_cast<KyXmlTagSyntax*>(node)->GetId();
    node = node->GetParent();
  }

  if (Lower(docType) != "zelvohost") return;
  config_.reset(new (std::nothrow) KyXmlConfigZelvoHost());
  if (!config_) return;
  if (config_->LoadFile(fileName.c_str()) != 0) {
    config_->SetLanguage(0);
    if (config_->LoadFile(fileName.c_str()) != 0) {
      config_.reset();
      return;
    }
  }

  // The naming attribute: the first unique string attribute, else the last.
  const unsigned strings = tagSyntax->GetNumAttributesString();
  if (strings == 0) return;
  unsigned labelId = tagSyntax->GetAttributeString(strings - 1)->GetId();
  for (unsigned i = 0; i < strings; ++i) {
    KyXmlAttributeSyntax* s = tagSyntax->GetAttributeString(i);
    if (s != nullptr && s->IsUnique()) {
      labelId = s->GetId();
      break;
    }
  }

  KyXmlTagInstance* container = config_->Jump(path.data(), static_cast<unsigned>(depth));
  if (container == nullptr) return;
  for (unsigned i = 0; i < container->GetNumChildren(); ++i) {
    KyXmlTagInstance* child = container->GetChild(i);
    if (child == nullptr || child->GetId() != tagSyntax->GetId()) continue;
    KyXmlAttributeString* label = child->GetStringAttributeValueOf(labelId);
    candidates_.push_back({child, label != nullptr ? Ucs1(label->GetValue()) : std::string()});
  }
}

void ImportSource::Release() {
  candidates_.clear();
  config_.reset();
}

std::vector<KyXmlTagInstance*> CopyInstances(const std::vector<KyXmlTagInstance*>& sources,
                                             KyXmlTagSyntax* tagSyntax,
                                             KyXmlTagInstance* targetParent,
                                             KyXmlConfig* sourceConfig, KyXmlConfig* targetConfig) {
  std::vector<KyXmlTagInstance*> copies;
  if (tagSyntax == nullptr || targetParent == nullptr) return copies;
  for (KyXmlTagInstance* source : sources) {
    if (source == nullptr) continue;
    auto* copy = new (std::nothrow) KyXmlTagInstance(tagSyntax);
    if (copy == nullptr) break;
    if (targetParent->AddChild(copy) == 0) {
      delete copy;
      break;
    }
    copies.push_back(copy);
    for (unsigned i = 0; i < source->GetNumAttributesString(); ++i) {
      KyXmlAttributeString* attribute = source->GetAttributeString(i);
      if (attribute == nullptr) continue;
      KyXmlAttributeSyntax* syntax = tagSyntax->GetStringAttributeValueOf(attribute->GetId());
      const KyString* value = attribute->GetValue();
      const char* text = value != nullptr ? value->GetUcs1() : nullptr;
      if (syntax == nullptr || text == nullptr) continue;
      auto* added = new (std::nothrow) KyXmlAttributeString(text, syntax, false, 0xFFFFFFFFu);
      if (added != nullptr && copy->AddAttributeString(added) == 0) delete added;
    }
    for (unsigned i = 0; i < source->GetNumAttributesNumber(); ++i) {
      KyXmlAttributeNumber* attribute = source->GetAttributeNumber(i);
      if (attribute == nullptr) continue;
      KyXmlAttributeSyntax* syntax = tagSyntax->GetNumericAttributeValueOf(attribute->GetId());
      if (syntax == nullptr) continue;
      auto* added = new (std::nothrow) KyXmlAttributeNumber(attribute->GetValue(), syntax);
      if (added == nullptr) continue;
      if (syntax->GetType() == KYXML_TYPE_FKEY)
        added->SetValue(static_cast<int>(MapForeignKey(*attribute, *added, sourceConfig,
                                                       targetConfig)));
      if (copy->AddAttributeNumber(added) == 0) delete added;
    }
    copy->CompleteAttributes();
  }
  return copies;
}

}  // namespace editor
