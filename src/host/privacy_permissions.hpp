// Whether the engine holds the permissions it needs, and the way to the
// system settings where the user grants them. No state.
#pragma once

bool HasScreenRecordingPermission();
bool HasAccessibilityPermission();
bool HasFullDiskAccessPermission();
void OpenScreenRecordingPreferences();
void OpenAccessibilityPreferences();
void OpenFullDiskAccessPreferences();
void GenerateScreenRecordingEvent();
