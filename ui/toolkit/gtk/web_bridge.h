// The script bridge of one browser view: page scripts get window.external with
// KVClientFunction(message), which returns a Promise of the installer's reply text, and
// KVClientLabel, which is accepted and does nothing; window.external has no other members.
//
// How a call travels: the page's KVClientFunction (defined by a script of ours in the page's
// own world, top frame only) hands the message as a DOM event to a second script of ours that
// runs in a private script world; only that world holds the message handler with reply. Page
// scripts and frames of other origins never see the handler; a frame of another origin cannot
// reach the top document's window.external either (the browser's same-origin rule).
//
// Who may call is decided by the owner (the view checks the origin of the page shown); the
// bridge only carries messages. Main thread only.
#pragma once
#include <functional>
#include <memory>
#include <string>

typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace orb::ui {

class WebBridge {
public:
    // Answers one call exactly once: reply(text) resolves the page's Promise with text;
    // refuse() rejects it. Either may be called later (on the main thread); dropping both
    // rejects the call too.
    class Call {
    public:
        virtual ~Call() = default;
        virtual void Reply(const std::string& text) = 0;
        virtual void Refuse() = 0;
    };
    using Handler = std::function<void(const std::string& message, std::unique_ptr<Call> call)>;

    // Installs the scripts and the handler into manager (which must belong to one view).
    WebBridge(WebKitUserContentManager* manager, Handler handler);
    ~WebBridge();
    WebBridge(const WebBridge&) = delete;
    WebBridge& operator=(const WebBridge&) = delete;

private:
    static int OnMessage(WebKitUserContentManager*, void* value, void* reply, void* self);

    WebKitUserContentManager* manager_;
    Handler handler_;
};

}  // namespace orb::ui
