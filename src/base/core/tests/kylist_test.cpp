#include "base/core/kylist.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// An element that counts its live instances.
struct Item {
  static int live;
  int value;
  explicit Item(int v = 0) : value(v) { ++live; }
  Item(const Item& other) : value(other.value) { ++live; }
  virtual ~Item() { --live; }
  bool operator==(const Item& other) const { return value == other.value; }
};
int Item::live = 0;

// An element without equality: the object list compares pointers.
struct Opaque {
  int value = 0;
};

class KyListTest : public ::testing::Test {
 protected:
  void SetUp() override { Item::live = 0; }
  void TearDown() override { EXPECT_EQ(Item::live, 0) << "objects leaked or deleted twice"; }
};

template <typename List>
std::vector<int> Values(const List& list) {
  std::vector<int> out;
  for (int i = 0; i < list.GetCount(); ++i) out.push_back(list.GetAt(i));
  return out;
}

TEST_F(KyListTest, GrowsByTheStepAndReadsBeyondTheCountGiveTheFallback) {
  KyMemoryList<int*> list;
  EXPECT_EQ(list.GetCapacity(), 0);
  EXPECT_EQ(list.GetCount(), 0);
  EXPECT_TRUE(list.IsChanged());
  EXPECT_EQ(list.GetAt(0), nullptr);

  std::vector<int> storage(70);
  for (int i = 0; i < 33; ++i) {
    list.Add(&storage[i]);
    EXPECT_EQ(list.GetCapacity(), i < 32 ? 32 : 64) << i;
  }
  EXPECT_EQ(list.GetCount(), 33);
  for (int i = 0; i < 33; ++i) EXPECT_EQ(list.GetAt(i), &storage[i]);
  EXPECT_EQ(list.GetAt(33), nullptr);
  EXPECT_EQ(list.GetAt(1000), nullptr);
  EXPECT_EQ(list.GetAt(-1), nullptr);

  KyList<std::string> strings;
  strings.Add("a");
  EXPECT_EQ(strings.GetAt(1), "");
}

TEST_F(KyListTest, ValueListKeepsElementsThroughGrowthAndLimit) {
  KyList<std::string> list;
  for (int i = 0; i < 40; ++i) list.Add(std::string(20, static_cast<char>('a' + i % 26)));
  EXPECT_EQ(list.GetCapacity(), 64);

  list.SetLimit(39);  // below the count: nothing happens
  EXPECT_EQ(list.GetCapacity(), 64);
  list.SetChanged(false);
  list.SetLimit(40);
  EXPECT_EQ(list.GetCapacity(), 40);
  EXPECT_EQ(list.GetCount(), 40);
  EXPECT_FALSE(list.IsChanged());
  for (int i = 0; i < 40; ++i) EXPECT_EQ(list.GetAt(i)[0], 'a' + i % 26);

  list.Add("next");  // grows by the step again
  EXPECT_EQ(list.GetCapacity(), 72);
  EXPECT_EQ(list.GetAt(40), "next");
  EXPECT_EQ(list.Find("next"), 40);
  EXPECT_EQ(list.Find("missing"), -1);

  list.SetLimit(100);
  EXPECT_EQ(list.GetCapacity(), 100);
  EXPECT_EQ(list.GetAt(40), "next");
}

template <typename List>
void CheckRemoval() {
  List list;
  for (int i = 0; i < 5; ++i) list.Add(i);
  list.SetChanged(false);
  list.RemoveAt(5);
  list.RemoveAt(100);
  EXPECT_EQ(list.GetCount(), 5);
  EXPECT_FALSE(list.IsChanged());

  list.RemoveAt(1);  // the following elements move up
  EXPECT_EQ(Values(list), (std::vector<int>{0, 2, 3, 4}));
  EXPECT_TRUE(list.IsChanged());
  list.RemoveAt(3);
  EXPECT_EQ(Values(list), (std::vector<int>{0, 2, 3}));
  list.RemoveAt(0);
  EXPECT_EQ(Values(list), (std::vector<int>{2, 3}));
  EXPECT_EQ(list.Find(3), 1);
}

TEST_F(KyListTest, RemovalMovesTheFollowingElements) {
  CheckRemoval<KyList<int>>();
  CheckRemoval<KyMemoryList<int>>();
}

template <typename List>
void CheckItemMove() {
  const struct {
    int to, from, end;
    std::vector<int> expected;
  } cases[] = {
      {0, 2, 6, {2, 3, 4, 5, 4, 5}},  // down, overlapping
      {2, 0, 4, {0, 1, 0, 1, 2, 3}},  // up, overlapping
      {1, 1, 6, {0, 1, 2, 3, 4, 5}},  // in place
      {0, 3, 3, {0, 1, 2, 3, 4, 5}},  // nothing to move
  };
  for (const auto& c : cases) {
    List list;
    int array[6] = {0, 1, 2, 3, 4, 5};
    list.ItemMove(array, c.to, c.from, c.end);
    EXPECT_EQ(std::vector<int>(array, array + 6), c.expected) << c.to << " " << c.from;
  }
}

TEST_F(KyListTest, ItemMoveIsOverlapSafe) {
  CheckItemMove<KyList<int>>();
  CheckItemMove<KyMemoryList<int>>();
}

TEST_F(KyListTest, PointerListsNeverDeleteAndFindByIdentity) {
  Item a(1), b(1);
  {
    KyPointerList<Item> pointers;
    pointers.Add(&a);
    pointers.Add(&b);
    EXPECT_EQ(pointers.Find(&b), 1);  // equal values, but another object
    pointers.RemoveAt(0);
    pointers.RemoveAll();
    EXPECT_EQ(pointers.GetCount(), 0);
    KyList<Item*> plain;
    plain.Add(&b);
    EXPECT_EQ(plain.Find(&a), -1);
  }
  EXPECT_EQ(Item::live, 2);
}

TEST_F(KyListTest, ObjectListOwnsItsObjectsAndItsDefaultItem) {
  {
    KyObjectList<Item> list;
    EXPECT_EQ(Item::live, 1);  // the default item
    for (int i = 0; i < 40; ++i) EXPECT_EQ(list.Add(new Item(i)), i + 1);
    EXPECT_EQ(Item::live, 41);
    EXPECT_EQ(list.GetAt(7)->value, 7);
    // Beyond the count: the default item, not null.
    Item* fallback = list.GetAt(40);
    ASSERT_NE(fallback, nullptr);
    EXPECT_EQ(fallback->value, 0);
    EXPECT_EQ(list.GetAt(1000), fallback);
  }
  EXPECT_EQ(Item::live, 0);  // every object once, the default item once
}

TEST_F(KyListTest, ObjectListRefusesNullItems) {
  KyObjectList<Item> list;
  list.SetChanged(false);
  EXPECT_EQ(list.Add(nullptr), 0);
  EXPECT_EQ(list.GetCount(), 0);
  EXPECT_FALSE(list.IsChanged());

  list.SetAcceptNull(true);
  EXPECT_EQ(list.Add(nullptr), 1);
  EXPECT_EQ(list.GetAt(0), nullptr);  // null accepted: no default item
}

TEST_F(KyListTest, ObjectListFindsByValue) {
  KyObjectList<Item> list;
  list.Add(new Item(1));
  list.Add(new Item(2));
  list.Add(new Item(2));
  Item probe(2);
  EXPECT_EQ(list.Find(&probe), 1);
  EXPECT_EQ(list.Find(nullptr), -1);

  KyObjectList__<Item> by_pointer(32, true, true, false);
  Item* first = new Item(5);
  by_pointer.Add(first);
  EXPECT_EQ(by_pointer.Find(&probe), -1);
  EXPECT_EQ(by_pointer.Find(first), 0);

  Item* null_item = nullptr;
  EXPECT_FALSE(list.List().ItemEqual(&null_item, &first));
  EXPECT_TRUE(list.List().ItemEqual(&null_item, &null_item));

  // A type without equality is compared by identity.
  KyObjectList<Opaque> opaque;
  Opaque* o = new Opaque;
  opaque.Add(o);
  Opaque other;
  EXPECT_EQ(opaque.Find(&other), -1);
  EXPECT_EQ(opaque.Find(o), 0);
}

TEST_F(KyListTest, RemovingFromAnObjectList) {
  KyObjectList<Item> list;
  Item* kept = new Item(1);
  list.Add(kept);
  list.Add(new Item(2));
  list.Add(new Item(3));

  list.RemoveAt(0);  // not deleted: the caller disposes of it
  EXPECT_EQ(list.GetCount(), 2);
  EXPECT_EQ(kept->value, 1);
  delete kept;

  list.DeleteAt(0);
  EXPECT_EQ(list.GetCount(), 1);
  EXPECT_EQ(list.GetAt(0)->value, 3);
  EXPECT_EQ(Item::live, 2);  // one object and the default item

  list.SetChanged(false);
  list.RemoveAll();
  EXPECT_EQ(list.GetCount(), 0);
  EXPECT_TRUE(list.IsChanged());
  EXPECT_EQ(Item::live, 1);
}

TEST_F(KyListTest, RefusedItemsAreDeletedWhenTheListSaysSo) {
  // A list without a grow step refuses every Add.
  KyObjectList__<Item> deleting(0);
  deleting.Add(new Item(1));
  EXPECT_EQ(deleting.GetCount(), 0);
  EXPECT_EQ(Item::live, 0);

  KyObjectList__<Item> keeping(0, true, false, true);
  Item refused(2);
  keeping.Add(&refused);
  EXPECT_EQ(Item::live, 1);

  KyObjectList<Item> object_list(0);
  EXPECT_EQ(object_list.Add(new Item(3)), 0);
  EXPECT_EQ(Item::live, 2);  // `refused` and the default item
}

TEST_F(KyListTest, ImportCopiesObjectsOnlyWhenOwning) {
  Item* source[3] = {new Item(1), nullptr, new Item(3)};
  Item* copies[3] = {};
  KyObjectList__<Item> owning;
  owning.ItemImport(copies, source, 3);
  ASSERT_NE(copies[0], nullptr);
  EXPECT_NE(copies[0], source[0]);
  EXPECT_EQ(copies[0]->value, 1);
  EXPECT_EQ(copies[1], nullptr);
  EXPECT_EQ(copies[2]->value, 3);

  Item* shared[3] = {};
  KyObjectList__<Item> borrowing(32, false, false, false);
  borrowing.ItemImport(shared, source, 3);
  EXPECT_EQ(shared[0], source[0]);
  EXPECT_EQ(shared[2], source[2]);

  for (Item* p : source) delete p;
  for (Item* p : copies) delete p;
}

}  // namespace
