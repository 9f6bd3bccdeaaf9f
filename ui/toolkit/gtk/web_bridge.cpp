/*
 * Turns a page's window.external call into a C++ handler call and brings the answer back as a
 * settled Promise. The page script files the Promise under a number and sends the message as a
 * JSON event; the private script posts it, and WebKit raises the signal that OnMessage serves.
 * OnMessage gives the handler the text together with a ReplyCall. Answering that settles the
 * private script's own promise, which sends a second event with the same number, so answers may
 * return in another order than the calls.
 */
#include "ui/toolkit/gtk/web_bridge.h"

#include <webkit2/webkit2.h>

namespace orb::ui {
namespace {

// The world script, the handler's registration and its removal must name the same world, or the
// script finds no handler.
constexpr const char* kWorld = "orb-bridge";
// Also written out in kWorldScript and in the signal name the constructor connects to; all three
// must change together.
constexpr const char* kHandlerName = "orbBridge";

// Page world: window.external. Call ids pair replies with their Promises.
constexpr const char* kPageScript = R"js((function () {
  'use strict';
  var pending = new Map();
  var next = 0;
  document.addEventListener('orb-bridge-reply', function (e) {
    var r;
    try { r = JSON.parse(e.detail); } catch (x) { return; }
    var p = pending.get(r.id);
    if (!p) return;
    pending.delete(r.id);
    if (r.ok) p.resolve(String(r.text)); else p.reject(new Error('not answered'));
  });
  var external = Object.freeze({
    KVClientFunction: function (message) {
      if (arguments.length < 1) return undefined;
      var id = ++next;
      return new Promise(function (resolve, reject) {
        pending.set(id, { resolve: resolve, reject: reject });
        document.dispatchEvent(new CustomEvent('orb-bridge-call',
          { detail: JSON.stringify({ id: id, message: String(message) }) }));
      });
    },
    KVClientLabel: function () { return undefined; }
  });
  Object.defineProperty(window, 'external', { value: external, writable: false, configurable: false });
})();)js";

// Private world: the only script that can post to the handler.
constexpr const char* kWorldScript = R"js((function () {
  'use strict';
  var handler = window.webkit.messageHandlers.orbBridge;
  function answer(id, ok, text) {
    document.dispatchEvent(new CustomEvent('orb-bridge-reply',
      { detail: JSON.stringify({ id: id, ok: ok, text: text }) }));
  }
  document.addEventListener('orb-bridge-call', function (e) {
    var call;
    try { call = JSON.parse(e.detail); } catch (x) { return; }
    if (!call || typeof call.message !== 'string') return;
    handler.postMessage(call.message).then(
      function (text) { answer(call.id, true, text); },
      function () { answer(call.id, false, ''); });
  });
})();)js";

// Holds its own references to the reply and the script context, so the answer can be given after
// OnMessage has returned. A null reply_ marks a call that is already answered.
class ReplyCall final : public WebBridge::Call {
public:
    ReplyCall(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
    // A call dropped unanswered is rejected here, so its Promise does not stay pending. After
    // Reply or Refuse, reply_ is null and this Refuse does nothing.
    ~ReplyCall() override {
        Refuse();
        g_object_unref(context_);
    }
    void Reply(const std::string& text) override {
        if (!reply_) return;
        // The string is made in the context the message came from. It ends at the first NUL in
        // text, since no length is passed.
        JSCValue* value = jsc_value_new_string(context_, text.c_str());
        webkit_script_message_reply_return_value(reply_, value);
        g_object_unref(value);
        Release();
    }
    void Refuse() override {
        if (!reply_) return;
        webkit_script_message_reply_return_error_message(reply_, "not answered");
        Release();
    }

private:
    void Release() {
        webkit_script_message_reply_unref(reply_);
        reply_ = nullptr;
    }
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
};

}  // namespace

WebBridge::WebBridge(WebKitUserContentManager* manager, Handler handler)
    : manager_(WEBKIT_USER_CONTENT_MANAGER(g_object_ref(manager))), handler_(std::move(handler)) {
    // The two null lists put no limit on the addresses the script runs for. Document start puts
    // window.external in place before the page's own scripts run.
    WebKitUserScript* page = webkit_user_script_new(kPageScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    WebKitUserScript* world = webkit_user_script_new_for_world(kWorldScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld,
                                                               nullptr, nullptr);
    webkit_user_content_manager_add_script(manager_, page);
    webkit_user_content_manager_add_script(manager_, world);
    webkit_user_script_unref(page);
    webkit_user_script_unref(world);
    // Connected before the handler is registered, so no message can arrive without a listener.
    g_signal_connect(manager_, "script-message-with-reply-received::orbBridge", G_CALLBACK(OnMessage), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager_, kHandlerName, kWorld);
}

WebBridge::~WebBridge() {
    // Messages are shut off before the connection that carries this pointer is cut. Removing all
    // scripts also takes out scripts added by others, which is why the manager must not be shared
    // between views.
    webkit_user_content_manager_unregister_script_message_handler_in_world(manager_, kHandlerName, kWorld);
    g_signal_handlers_disconnect_by_data(manager_, this);
    webkit_user_content_manager_remove_all_scripts(manager_);
    g_object_unref(manager_);
}

int WebBridge::OnMessage(WebKitUserContentManager*, void* value, void* reply, void* self) {
    auto* js = static_cast<JSCValue*>(value);
    auto call = std::make_unique<ReplyCall>(static_cast<WebKitScriptMessageReply*>(reply), jsc_value_get_context(js));
    if (!jsc_value_is_string(js)) return TRUE;  // dropping the call refuses it
    gchar* text = jsc_value_to_string(js);
    std::string message = text ? text : "";
    g_free(text);
    auto* bridge = static_cast<WebBridge*>(self);
    // The call now belongs to the handler. With an empty handler_ it is destroyed when this
    // function returns, which refuses it.
    if (bridge->handler_) bridge->handler_(message, std::move(call));
    // TRUE tells WebKit that the reply is being taken care of, even if it comes later.
    return TRUE;
}

}  // namespace orb::ui
