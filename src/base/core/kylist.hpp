// The KyList family: the class library's growable arrays.
//
//   KyList<T>           elements of type T; every element operation goes through
//                       five virtual hooks (ItemMove, ItemCopy, ItemDone,
//                       ItemEqual, ItemImport) that refinements override;
//   KyMemoryList<T>     for pointers and other plainly copyable elements: moves
//                       and copies are block moves;
//   KyPointerList<T>    a KyMemoryList<T*> that never owns what it points to;
//   KyObjectList__<T>   a list of T* that may own its objects (three flags);
//   KyObjectList<T>     an owning object list with a default item for reads of
//                       empty slots.
//
// Growth is by a fixed step (32 slots by default). Reads at or beyond the count
// yield a stored fallback element instead of failing. Elements are only
// appended; removal does not hand the removed element to ItemDone (its owner
// disposes of it).
//
// A subclass that overrides ItemDone must call DestroyItems() in its own
// destructor: the base destructor can only reach the base hooks.
//
// No locking inside: owners that share a list between threads guard it.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

template <typename T>
class KyList {
 public:
  static constexpr int kDefaultGrow = 32;

  explicit KyList(int grow = kDefaultGrow)
      : m_bChanged(true),
        m_nCapacity(0),
        m_nCount(0),
        m_nGrow(grow),
        // One default element although the capacity is 0: the first Add grows.
        m_pItems(new T[1]),
        m_Fallback() {}

  KyList(const KyList&) = delete;
  KyList& operator=(const KyList&) = delete;

  // Hooks, in this order.
  // Moves the elements [from, end) so that they begin at `to` (overlap-safe).
  virtual void ItemMove(T* array, int to, int from, int end) {
    const int n = end - from;
    if (n <= 0 || to == from) return;
    if (from > to) {
      for (int i = 0; i < n; ++i) array[to + i] = array[from + i];
    } else {
      for (int i = n - 1; i >= 0; --i) array[to + i] = array[from + i];
    }
  }
  // Copies n elements between arrays that do not overlap.
  virtual void ItemCopy(T* dst, const T* src, int n) {
    for (int i = 0; i < n; ++i) dst[i] = src[i];
  }
  // Releases the element in `slot`; `refused` is true for an element that Add
  // could not store.
  virtual void ItemDone(T* slot, bool refused) {}
  virtual bool ItemEqual(const T* a, const T* b) const { return *a == *b; }
  // Takes over n elements from another list's array.
  virtual void ItemImport(T* dst, const T* src, int n) { ItemCopy(dst, src, n); }

  virtual ~KyList() {
    DestroyItems();
    delete[] m_pItems;
  }

  // Appends the item, growing by the step when the array is full. An item that
  // cannot be stored is handed to ItemDone(&item, true). A failing allocation
  // propagates (std::bad_alloc) and leaves the list as it was.
  void Add(T item) {
    if (m_pItems != nullptr && m_nCount < m_nCapacity) {
      Store(std::move(item));
      return;
    }
    // The new array must have room for one more element.
    if (m_pItems != nullptr && m_nGrow > 0 && m_nCapacity <= kMaxCapacity - m_nGrow) {
      const int capacity = m_nCapacity + m_nGrow;
      std::unique_ptr<T[]> grown(new T[static_cast<size_t>(capacity)]);
      ItemCopy(grown.get(), m_pItems, m_nCount);
      delete[] m_pItems;
      m_pItems = grown.release();
      m_nCapacity = capacity;
      Store(std::move(item));
      return;
    }
    ItemDone(&item, true);
  }

  // Sets the capacity exactly; nothing happens when limit < count. The count
  // and the changed flag stay as they are.
  void SetLimit(int limit) {
    if (m_pItems == nullptr || limit < m_nCount) return;
    std::unique_ptr<T[]> resized(new T[static_cast<size_t>(limit)]);
    ItemCopy(resized.get(), m_pItems, m_nCount);
    delete[] m_pItems;
    m_pItems = resized.release();
    m_nCapacity = limit;
  }

  int GetCount() const { return m_pItems != nullptr ? m_nCount : 0; }
  int GetCapacity() const { return m_nCapacity; }
  int GetGrow() const { return m_nGrow; }

  // The element at index, or the fallback element beyond the count.
  const T& GetAt(int index) const {
    if (m_pItems == nullptr || index < 0 || index >= m_nCount) return m_Fallback;
    return m_pItems[index];
  }

  // The first index whose element equals `item` (ItemEqual), or -1.
  int Find(const T& item) const {
    if (m_pItems == nullptr) return -1;
    for (int i = 0; i < m_nCount; ++i) {
      if (ItemEqual(&m_pItems[i], &item)) return i;
    }
    return -1;
  }

  // Removes the element at index; the elements behind it move up. The removed
  // element is not released: the caller disposes of it.
  void RemoveAt(int index) {
    if (m_pItems == nullptr || index < 0 || index >= m_nCount) return;
    const int old_count = m_nCount;
    --m_nCount;
    ItemMove(m_pItems, index, index + 1, old_count);
    m_bChanged = true;
  }

  // Releases every element (ItemDone) and empties the list; the array stays.
  void RemoveAll() { DestroyItems(); }

  // The changed flag: set by construction and by every Add and removal; only
  // the list's user clears it.
  bool IsChanged() const { return m_bChanged; }
  void SetChanged(bool changed) { m_bChanged = changed; }

 protected:
  static constexpr int kMaxCapacity = 0x7FFFFFFF;

  // ItemDone on each element in ascending order, then count 0, changed set.
  void DestroyItems() {
    if (m_pItems != nullptr) {
      for (int i = 0; i < m_nCount; ++i) ItemDone(&m_pItems[i], false);
    }
    m_nCount = 0;
    m_bChanged = true;
  }

  T* Items() { return m_pItems; }

 private:
  void Store(T item) {
    m_pItems[m_nCount] = std::move(item);
    ++m_nCount;
    m_bChanged = true;
  }

  bool m_bChanged;
  int m_nCapacity;
  int m_nCount;
  int m_nGrow;
  T* m_pItems;
  T m_Fallback;
};

// For pointers and other plainly copyable elements: one block move or copy.
template <typename T>
class KyMemoryList : public KyList<T> {
  static_assert(std::is_trivially_copyable<T>::value,
                "KyMemoryList moves its elements as plain memory");

 public:
  using KyList<T>::KyList;

  void ItemMove(T* array, int to, int from, int end) override {
    if (end > from) std::memmove(array + to, array + from, sizeof(T) * (end - from));
  }
  void ItemCopy(T* dst, const T* src, int n) override {
    if (n > 0) std::memcpy(dst, src, sizeof(T) * n);
  }
};

// A list of pointers that never deletes what they point to.
template <typename T>
class KyPointerList : public KyMemoryList<T*> {
 public:
  using KyMemoryList<T*>::KyMemoryList;
};

namespace kylist_detail {
template <typename T, typename = void>
struct HasEqual : std::false_type {};
template <typename T>
struct HasEqual<T, std::void_t<decltype(std::declval<const T&>() == std::declval<const T&>())>>
    : std::true_type {};
}  // namespace kylist_detail

// A list of T* that may own its objects.
//   owns items:     ItemDone deletes objects, ItemImport copies objects;
//   delete refused: ItemDone also deletes an object that Add could not store;
//   compare values: ItemEqual compares the objects, not the pointers (for
//                   types without operator== it always compares pointers).
template <typename T>
class KyObjectList__ : public KyMemoryList<T*> {
 public:
  explicit KyObjectList__(int grow = KyList<T*>::kDefaultGrow, bool owns_items = true,
                          bool delete_refused = true, bool compare_values = true)
      : KyMemoryList<T*>(grow),
        m_bOwnsItems(owns_items),
        m_bDeleteRefused(delete_refused),
        m_bCompareValues(compare_values) {}

  ~KyObjectList__() override { this->DestroyItems(); }

  // Deletes the object when the list owns it; the slot keeps its stale pointer.
  void ItemDone(T** slot, bool refused) override {
    if (m_bOwnsItems && *slot != nullptr && (!refused || m_bDeleteRefused)) delete *slot;
  }

  bool ItemEqual(T* const* a, T* const* b) const override {
    if constexpr (kylist_detail::HasEqual<T>::value) {
      if (m_bCompareValues) {
        if (*a == nullptr || *b == nullptr) return *a == *b;
        return **a == **b;
      }
    }
    return *a == *b;
  }

  // With owns items every non-null source object is copied (T's copy
  // constructor); otherwise the pointers are copied. A type that cannot be
  // copied imports null slots rather than sharing ownership.
  void ItemImport(T** dst, T* const* src, int n) override {
    if (!m_bOwnsItems) {
      this->ItemCopy(dst, src, n);
      return;
    }
    for (int i = 0; i < n; ++i) {
      if constexpr (std::is_copy_constructible<T>::value) {
        dst[i] = src[i] != nullptr ? new T(*src[i]) : nullptr;
      } else {
        dst[i] = nullptr;
      }
    }
  }

  bool OwnsItems() const { return m_bOwnsItems; }
  void SetOwnsItems(bool owns) { m_bOwnsItems = owns; }
  bool DeleteRefused() const { return m_bDeleteRefused; }
  void SetDeleteRefused(bool on) { m_bDeleteRefused = on; }
  bool CompareValues() const { return m_bCompareValues; }
  void SetCompareValues(bool on) { m_bCompareValues = on; }

 private:
  bool m_bOwnsItems;
  bool m_bDeleteRefused;
  bool m_bCompareValues;
};

// An owning list of objects. An object handed to Add belongs to the list from
// that moment, also when it is refused. Reads of an empty slot or beyond the
// count yield the default item (an object of the list, never in the array)
// while null items are not accepted.
template <typename T>
class KyObjectList {
 public:
  explicit KyObjectList(int grow = KyList<T*>::kDefaultGrow) : m_List(grow, true, true, true) {}
  KyObjectList(const KyObjectList&) = delete;
  KyObjectList& operator=(const KyObjectList&) = delete;
  // Members go in reverse order: the default item first, then the list with
  // every object it holds.
  ~KyObjectList() = default;

  // Appends the item; returns the new count, or 0 when the item was refused
  // (a null item while null is not accepted, or a full list, which deletes it).
  int Add(const T* item) {
    if (item == nullptr && !m_bAcceptNull) return 0;
    const int before = m_List.GetCount();
    m_List.Add(const_cast<T*>(item));
    const int after = m_List.GetCount();
    return after > before ? after : 0;
  }

  int GetCount() const { return m_List.GetCount(); }

  // The object at index; a null result (empty slot, index out of range) gives
  // the default item while null is not accepted and the default is enabled.
  T* GetAt(int index) const {
    T* item = m_List.GetAt(index);
    if (item == nullptr && !m_bAcceptNull && m_bDefaultForNull) {
      return &m_DefaultItem;
    }
    return item;
  }

  // The first index holding an object equal to `item` (by value), or -1.
  int Find(const T* item) const { return m_List.Find(const_cast<T*>(item)); }

  // Removes the entry at index without deleting its object.
  void RemoveAt(int index) { m_List.RemoveAt(index); }
  // Deletes the object at index and removes its entry.
  void DeleteAt(int index) {
    if (index < 0 || index >= m_List.GetCount()) return;
    T* item = m_List.GetAt(index);
    m_List.ItemDone(&item, false);
    m_List.RemoveAt(index);
  }
  // Deletes every object; the list becomes empty.
  void RemoveAll() { m_List.RemoveAll(); }

  bool IsChanged() const { return m_List.IsChanged(); }
  void SetChanged(bool changed) { m_List.SetChanged(changed); }
  bool AcceptsNull() const { return m_bAcceptNull; }
  void SetAcceptNull(bool accept) { m_bAcceptNull = accept; }
  bool DefaultForNull() const { return m_bDefaultForNull; }
  void SetDefaultForNull(bool on) { m_bDefaultForNull = on; }

  KyObjectList__<T>& List() { return m_List; }
  const KyObjectList__<T>& List() const { return m_List; }

 private:
  KyObjectList__<T> m_List;
  bool m_bAcceptNull = false;
  bool m_bDefaultForNull = true;
  mutable T m_DefaultItem{};
};
