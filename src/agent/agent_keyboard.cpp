#include "agent/agent_keyboard.hpp"

#include <QKeyEvent>

ZelvoHostKeyboard::ZelvoHostKeyboard() {
  m_Keys.reserve(32);
}

ZelvoHostKeyboard::~ZelvoHostKeyboard() {
  if (m_pTarget != nullptr) m_pTarget->removeEventFilter(this);
}

void ZelvoHostKeyboard::AttachTarget(QObject* target) {
  if (m_pTarget != nullptr) m_pTarget->removeEventFilter(this);
  m_pTarget = target;
  if (m_pTarget != nullptr) m_pTarget->installEventFilter(this);
}

void ZelvoHostKeyboard::AddKey(int key, bool capture) {
  m_Keys.push_back({key, capture});
}

void ZelvoHostKeyboard::ReleaseTarget() {
  AttachTarget(nullptr);
  m_Keys.clear();
}

const ZelvoHostKeyEntry* ZelvoHostKeyboard::Find(int key, bool capture) const {
  for (const ZelvoHostKeyEntry& entry : m_Keys)
    if (entry.Key == key && entry.Capture == capture) return &entry;
  return nullptr;
}

bool ZelvoHostKeyboard::eventFilter(QObject* watched, QEvent* event) {
  const bool press = event->type() == QEvent::KeyPress;
  if (!press && event->type() != QEvent::KeyRelease) return QObject::eventFilter(watched, event);
  auto* key = static_cast<QKeyEvent*>(event);
  for (const bool capture : {true, false}) {
    if (Find(key->key(), capture) == nullptr) continue;
    if (press)
      emit KeyDown(key->key(), 0);
    else
      emit KeyUp(key->key(), 0);
    return capture;
  }
  if (m_bChars) {
    if (press) emit Chars(key->text());
    return true;
  }
  return QObject::eventFilter(watched, event);
}
