// What the main window asks of the machine, the desktop and the telemetry, as replaceable
// functions: System() gives the real ones; window tests and the silent mode replace single
// entries (a product that counts as installed, a folder that is not writable, a report upload
// that takes 11 s) without touching the machine.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ui/toolkit/folder_chooser.h"
#include "ui/tray_host.h"

namespace orb::ui {

class WindowImplBase;

struct SupportTicket {
    std::string product_id;
    std::string product_version;
    std::string title;
    std::string description;
    std::string contact;
    std::string attachment;  // the product installer's log, or empty
};

struct OrbWndServices {
    // The "Version" value of the installed product's record; nullopt when it is not installed.
    std::function<std::optional<std::string>(const std::string& brand, std::uint32_t product_id)> installed_record;
    std::function<std::string(const std::string& brand, std::uint32_t product_id)> installed_version;
    // The installed product's program path; empty when unknown.
    std::function<std::string(const std::string& brand, std::uint32_t product_id)> installed_program;
    std::function<bool(const std::string& folder)> ensure_folder;
    std::function<bool(const std::string& folder)> folder_writable;
    std::function<bool(const std::string& path)> protected_path;
    // The folder picker; empty when cancelled.
    std::function<std::string(WindowImplBase* owner, const FolderRequest& request)> browse_folder;
    // Runs the disk-usage tool for the folder's disk and waits; its exit code.
    std::function<int(const std::string& folder)> run_disk_tool;
    // The desktop launcher to this program's own file, so that an unfinished install is resumed.
    std::function<bool()> create_shortcut;
    std::function<bool()> delete_shortcut;
    // Sends the failure page's error report; true when the ticket was created. Blocks.
    std::function<bool(const SupportTicket&)> send_report;
    // The window id names a live main window of this program (class "ORB").
    std::function<bool(unsigned window_id)> is_orb_window;
    // The current user's "SecureProtocols" value of the Internet settings (0 when absent).
    std::function<std::uint32_t()> read_secure_protocols;
    std::function<void(std::uint32_t)> write_secure_protocols;
    std::function<std::unique_ptr<TrayHost>(const std::string& title)> make_tray;
    // The end of the run: post the install track report, stop the event reporter (its pending
    // records are kept for the next run).
    std::function<void()> send_track_report;
    std::function<void()> stop_event_reporter;
    // Milliseconds of a steady clock.
    std::function<std::uint64_t()> now_ms;

    // Telemetry: the event with one text property (none when key is empty), a pop-up click, the
    // cover answer.
    std::function<void(const std::string& event, const std::string& key, const std::string& value)> track_event;
    std::function<void(const std::string& page, const std::string& button)> track_pop_click;
    std::function<void(const std::string& cover_version, const std::string& button)> track_cover;

    static OrbWndServices System();
};

}  // namespace orb::ui
