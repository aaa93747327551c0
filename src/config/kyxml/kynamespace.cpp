#include "config/kyxml/kynamespace.hpp"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

KyNamespaceNode* AllocNode(unsigned char low, unsigned char high) {
  size_t count = static_cast<size_t>(high) - low + 1;
  static_assert(sizeof(KyNamespaceNode) % alignof(KyNamespaceElement) == 0, "layout");
  void* raw = std::malloc(sizeof(KyNamespaceNode) + count * sizeof(KyNamespaceElement));
  if (raw == nullptr) return nullptr;
  KyNamespaceNode* node = new (raw) KyNamespaceNode();
  node->first = low;
  node->last = high;
  void* after = static_cast<char*>(raw) + sizeof(KyNamespaceNode);
  node->elements = static_cast<KyNamespaceElement*>(after);
  for (size_t i = 0; i < count; ++i) new (&node->elements[i]) KyNamespaceElement();
  return node;
}

}  // namespace

KyNamespaceImpl::~KyNamespaceImpl() {
  Free(root.child);
}

bool KyNamespaceImpl::Dim(KyNamespaceNode*& node, unsigned char low, unsigned char high) {
  if (node == nullptr) {
    node = AllocNode(low, high);
    return node != nullptr;
  }
  if (node->first <= low && node->last >= high) return true;
  unsigned char first = node->first < low ? node->first : low;
  unsigned char last = node->last > high ? node->last : high;
  KyNamespaceNode* wider = AllocNode(first, last);
  if (wider == nullptr) return false;
  for (unsigned b = node->first; b <= node->last; ++b) {
    wider->elements[b - first] = node->elements[b - node->first];
  }
  std::free(node);
  node = wider;
  return true;
}

void KyNamespaceImpl::Free(KyNamespaceNode* node) {
  if (node == nullptr) return;
  for (unsigned b = node->first; b <= node->last; ++b) Free(node->elements[b - node->first].child);
  std::free(node);
}

bool KyNamespaceImpl::Set(const unsigned char* name, unsigned short id) {
  return Set(root, name, id);
}

bool KyNamespaceImpl::Set(KyNamespaceElement& from, const unsigned char* name, unsigned short id) {
  if (name == nullptr) return true;
  KyNamespaceElement* current = &from;
  for (const unsigned char* p = name; *p != 0; ++p) {
    if (!Add(current->child, *p)) return false;
    current = &current->child->elements[*p - current->child->first];
  }
  current->value = id;
  return true;
}

bool KyNamespaceImpl::Get(const unsigned char* name, unsigned short& id) const {
  return Get(root, name, id);
}

bool KyNamespaceImpl::Get(const KyNamespaceElement& from, const unsigned char* name,
                          unsigned short& id) const {
  if (name == nullptr) return false;
  const KyNamespaceElement* current = &from;
  for (const unsigned char* p = name; *p != 0; ++p) {
    const KyNamespaceNode* node = current->child;
    if (node == nullptr || *p < node->first || *p > node->last) return false;
    current = &node->elements[*p - node->first];
  }
  if (current->value == 0xFFFF) return false;
  id = current->value;
  return true;
}

KyNamespace::KyNamespace() : impl_(new KyNamespaceImpl()) {}

KyNamespace::~KyNamespace() {
  delete impl_;
}

bool KyNamespace::Set(const char* name, unsigned short id) {
  return impl_->Set(reinterpret_cast<const unsigned char*>(name), id);
}

bool KyNamespace::Get(const char* name, unsigned short& id) const {
  return impl_->Get(reinterpret_cast<const unsigned char*>(name), id);
}
