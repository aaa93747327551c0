#include "host/privacy_permissions.hpp"

#include "base/qlog/qlog.hpp"
#include "platform/privacy/privacy.hpp"

using platform::privacy::Privacy;

// Each check and pane writes one empty trace record, so the log shows which ran.
bool HasScreenRecordingPermission() {
  QLOG_TRACE(qlog::default_logger());
  return Privacy().HasScreenRecording();
}

bool HasAccessibilityPermission() {
  QLOG_TRACE(qlog::default_logger());
  return Privacy().HasAccessibility();
}

bool HasFullDiskAccessPermission() { return Privacy().HasFullDiskAccess(); }

void OpenScreenRecordingPreferences() {
  QLOG_TRACE(qlog::default_logger());
  Privacy().TouchScreen();
  Privacy().OpenSettingsPane("screen-recording");
}

void OpenAccessibilityPreferences() {
  QLOG_TRACE(qlog::default_logger());
  Privacy().OpenSettingsPane("accessibility");
}

void OpenFullDiskAccessPreferences() {
  QLOG_TRACE(qlog::default_logger());
  Privacy().OpenSettingsPane("full-disk-access");
}

void GenerateScreenRecordingEvent() { Privacy().TouchScreen(); }
