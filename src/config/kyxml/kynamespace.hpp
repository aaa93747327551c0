// KyNamespace: maps names (zero-terminated byte strings) to 16-bit ids.
//
// A byte-keyed tree: every level is one byte of the name, and each level's
// node holds a contiguous range of byte values, so a look-up costs one range
// test and one index per byte. Names are compared byte-exactly (case-
// sensitive). The value 0xFFFF means "no value", so ids run from 0 to 65,534.
#pragma once

struct KyNamespaceNode;

struct KyNamespaceElement {
  unsigned short value = 0xFFFF;     // 0xFFFF: no value
  KyNamespaceNode* child = nullptr;  // owned; null when no longer name passes here
};

// A node covers the byte values first..last; the element for byte b sits at
// position b - first. The elements live in the same heap block, right after
// the node.
struct KyNamespaceNode {
  unsigned char first = 0;
  unsigned char last = 0;
  KyNamespaceElement* elements = nullptr;  // last - first + 1 entries
};

class KyNamespaceImpl {
 public:
  KyNamespaceImpl() = default;
  ~KyNamespaceImpl();
  KyNamespaceImpl(const KyNamespaceImpl&) = delete;
  KyNamespaceImpl& operator=(const KyNamespaceImpl&) = delete;

  // Returns false when a node could not be allocated; the map stays usable
  // and the name keeps whatever value it had.
  bool Set(const unsigned char* name, unsigned short id);
  bool Set(KyNamespaceElement& from, const unsigned char* name, unsigned short id);
  bool Get(const unsigned char* name, unsigned short& id) const;
  bool Get(const KyNamespaceElement& from, const unsigned char* name, unsigned short& id) const;

  // Makes `node` cover low..high (allocating or widening it); false when out
  // of memory (the node is then unchanged).
  static bool Dim(KyNamespaceNode*& node, unsigned char low, unsigned char high);
  static bool Add(KyNamespaceNode*& node, unsigned char b) { return Dim(node, b, b); }
  static void Free(KyNamespaceNode* node);

  KyNamespaceElement root;
};

class KyNamespace {
 public:
  KyNamespace();
  ~KyNamespace();
  KyNamespace(const KyNamespace&) = delete;
  KyNamespace& operator=(const KyNamespace&) = delete;

  // Stores id for name (a null name does nothing); 0xFFFF removes the value.
  // Returns false when memory ran out (the map stays usable).
  bool Set(const char* name, unsigned short id);
  // False for a null name, a name not in the map or one without value.
  bool Get(const char* name, unsigned short& id) const;

 private:
  KyNamespaceImpl* impl_;
};
