// The editor's import without widgets: an arbitrary file loaded as a host
// configuration, the instances of one tag type listed at their place in it,
// and all of them copied into a default document, foreign keys mapped by the
// names they show. The copies must hold every declared attribute, each
// foreign key must name an entry of the open document (or none when it has
// none), and the document must store and load again.
//
// Input: a tag id (the first tag declaration with that id is imported), then
// the file's text.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "editor/import_source.hpp"
#include "input_reader.hpp"
#include "kyxml_fuzz_support.hpp"

namespace {

using Host = KyXmlConfigZelvoHost;

std::string g_file;

KyXmlTagSyntax* FindSyntax(KyXmlTagSyntax* node, unsigned id, int depth) {
  if (node == nullptr || depth > 64) return nullptr;
  if (node->GetId() == id && depth > 0) return node;
  for (unsigned i = 0; i < node->GetNumChildren(); ++i) {
    KyXmlTagSyntax* child = node->GetChild(i);
    if (child == node) continue;
    if (KyXmlTagSyntax* found = FindSyntax(child, id, depth + 1)) return found;
  }
  return nullptr;
}

// Tag ids from below the root tag down to syntax (the container's path).
std::vector<unsigned> PathOf(KyXmlTagSyntax* syntax) {
  std::vector<unsigned> path;
  for (KyXml* node = syntax->GetParent(); node != nullptr && node->GetParent() != nullptr &&
                                          node->GetParent()->GetParent() != nullptr;
       node = node->GetParent())
    path.insert(path.begin(), static_cast<KyXmlTagSyntax*>(node)->GetId());
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kyxmlfuzz::QuietSetUp();
  char name[] = "/tmp/zelvo-fuzz-editor-import-XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) std::abort();
  close(fd);
  g_file = name;
  std::atexit([] { std::remove(g_file.c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_file.empty()) LLVMFuzzerInitialize(nullptr, nullptr);
  fuzzin::InputReader in(data, size);
  const unsigned tagId = in.U8();
  const std::string text = in.Rest();
  {
    FILE* out = std::fopen(g_file.c_str(), "wb");
    if (out == nullptr) std::abort();
    std::fwrite(text.data(), 1, text.size(), out);
    std::fclose(out);
  }

  Host open;
  kyxmlfuzz::Silence quiet(open);
  if (open.LoadDefault() != 0) std::abort();
  KyXmlTagSyntax* syntax = FindSyntax(open.GetTreeSyntax(), tagId, 0);
  if (syntax == nullptr) return 0;

  editor::ImportSource source(g_file, syntax, "ZelvoHost");
  const std::vector<unsigned> path = PathOf(syntax);
  KyXmlTagInstance* target = open.Jump(path.data(), static_cast<unsigned>(path.size()));
  if (target == nullptr || source.Candidates().empty()) return 0;

  std::vector<KyXmlTagInstance*> sources;
  for (const auto& candidate : source.Candidates()) sources.push_back(candidate.instance);
  const auto copies = editor::CopyInstances(sources, syntax, target, source.Config(), &open);
  if (copies.size() != sources.size()) std::abort();
  for (KyXmlTagInstance* copy : copies) {
    if (copy->GetNumAttributesNumber() < syntax->GetNumAttributesNumber() ||
        copy->GetNumAttributesString() < syntax->GetNumAttributesString())
      std::abort();
    for (unsigned i = 0; i < copy->GetNumAttributesNumber(); ++i) {
      KyXmlAttributeNumber* a = copy->GetAttributeNumber(i);
      if (a->GetType() != KYXML_TYPE_FKEY) continue;
      const unsigned serial = a->GetFkeySerial();
      const unsigned count = a->GetNumFkeyValues(&open);
      bool known = count == 0 && serial == 0;
      for (unsigned c = 0; c < count && !known; ++c)
        known = a->GetFkeySerial(static_cast<int>(c), &open) == serial;
      if (!known) std::abort();
    }
  }
  source.Release();

  // The document with its imports stores and loads again.
  const std::string stored = kyxmlfuzz::PlainText(open);
  if (stored.empty()) std::abort();
  Host again;
  kyxmlfuzz::Silence silence(again);
  const unsigned loaded = again.Load(stored.c_str());
  if (loaded != 0 && loaded != kyxmlfuzz::kLoadDropped) std::abort();
  return 0;
}
