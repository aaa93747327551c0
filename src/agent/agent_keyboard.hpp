// ZelvoHostKeyboard: the key filter each dialog of the agent owns. Registered
// keys become KeyDown/KeyUp signals and are either consumed (Capture) or let
// through; in chars mode every other key press is reported as text and
// consumed, as is its release.
#pragma once

#include <QObject>
#include <QString>
#include <vector>

struct ZelvoHostKeyEntry {
  int Key = 0;
  bool Capture = false;
  bool operator==(const ZelvoHostKeyEntry& other) const {
    return Key == other.Key && Capture == other.Capture;
  }
};

class ZelvoHostKeyboard : public QObject {
  Q_OBJECT

 public:
  ZelvoHostKeyboard();
  ~ZelvoHostKeyboard() override;

  // Moves the filter from the previous target (if any) to `target`.
  void AttachTarget(QObject* target);
  void AddKey(int key, bool capture);
  void CaptureChars() { m_bChars = true; }
  // Detaches and forgets every registered key.
  void ReleaseTarget();

  bool eventFilter(QObject* watched, QEvent* event) override;

 signals:
  void KeyDown(int Key, int State);
  void KeyUp(int Key, int State);
  void Chars(QString Chars);

 private:
  const ZelvoHostKeyEntry* Find(int key, bool capture) const;

  QObject* m_pTarget = nullptr;
  std::vector<ZelvoHostKeyEntry> m_Keys;
  bool m_bChars = false;
};
