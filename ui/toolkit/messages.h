// Messages the toolkit itself delivers to a window's custom-message hook, and the record a
// copy-data message points to.
#pragma once
#include <string>

#include "ui/toolkit/types.h"

namespace orb::ui {

// A text record arrived on the window channel. wParam: 0; lParam: const CopyDataRecord*, valid
// only during the call.
inline constexpr MsgId kWmCopyData = 0x004A;
// The window is asked to close by the desktop (title-bar close, Alt+F4). Arrives at the
// system-command hook as SysCommand::Close, not at the custom-message hook.

// First number free for a program's own messages.
inline constexpr MsgId kWmUser = 0x0400;
inline constexpr MsgId kWmApp = 0x8000;

struct CopyDataRecord {
    std::string text;  // UTF-8, as the sender wrote it
};

// Desktop requests that reach WindowImplBase::OnSysCommand.
enum class SysCommand { Close, Minimize, Restore };

// Result of the non-client hit test: a press on Caption drags the window.
enum class HitTest { Client, Caption };

// Keys the key-filter hook sees before the toolkit's default handling.
enum class Key { Escape, Return, Tab, ShiftTab, Space, Other };

}  // namespace orb::ui
