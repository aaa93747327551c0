// Importing tag instances from another host configuration file, without
// widgets: the instances of one tag type found at the same place in the
// other file, and their copies under a parent of the open configuration.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/host/kyxml_config_zelvo_host.hpp"

namespace editor {

struct ImportCandidate {
  KyXmlTagInstance* instance;  // belongs to the loaded file's configuration
  std::string label;           // the naming attribute's single-byte value
};

class ImportSource {
 public:
  // Loads fileName when docType is the host document type (any letter case)
  // and lists the instances of tagSyntax found at tagSyntax's place in it.
  // Anything that does not fit leaves the list empty.
  ImportSource(const std::string& fileName, KyXmlTagSyntax* tagSyntax, const std::string& docType);

  const std::vector<ImportCandidate>& Candidates() const { return candidates_; }
  KyXmlConfigZelvoHost* Config() const { return config_.get(); }
  // Frees the loaded configuration; the candidates go with it.
  void Release();

 private:
  std::unique_ptr<KyXmlConfigZelvoHost> config_;
  std::vector<ImportCandidate> candidates_;
};

// Appends to targetParent one new instance of tagSyntax per source, in
// order, each with the source's attributes that tagSyntax declares (string
// and number values; a foreign key is mapped to the target's entry with the
// same display text, else the declaration's default) and the missing ones
// at their defaults; child tags are not copied. Returns the new instances.
std::vector<KyXmlTagInstance*> CopyInstances(const std::vector<KyXmlTagInstance*>& sources,
                                             KyXmlTagSyntax* tagSyntax,
                                             KyXmlTagInstance* targetParent,
                                             KyXmlConfig* sourceConfig, KyXmlConfig* targetConfig);

}  // namespace editor
