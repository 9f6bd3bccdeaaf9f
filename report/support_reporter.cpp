/*
 * Sends a support ticket with log files attached. SendFile drives the order: token, Init,
 * UploadFile for each file that exists, then Report, with the virtual steps supplied by the
 * derived class. UploadFile keeps the service's answers, and TicketBody later turns them into the
 * ticket's attachments. The ticket texts and the ticket product values are read only when that
 * body is built, so they must be set before SendFile. Uploads and the ticket itself go through
 * WithFallbackHost.
 */
#include "report/support_reporter.h"

#include <cjson/cJSON.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <utility>

#include "app/log.h"
#include "app/settings.h"
#include "app/sys_folders.h"
#include "app/sys_info.h"
#include "download/curl_request.h"
#include "platform/files.h"
#include "report/api_client.h"

namespace orb {

namespace {

struct JsonFree {
    void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonFree>;

// An answer without a usable "code", such as the text left by a failed transfer, counts as not
// zero.
bool CodeIsZero(const std::string& answer) {
    int code = -1;
    return ApiAnswerCode(answer, code) && code == 0;
}

// The request to the primary API host; when its answer's "code" is not 0, once more to the
// secondary host, whose answer then decides.
std::string WithFallbackHost(const std::function<std::string(const std::string& host)>& send) {
    // The switch is not remembered: the next request starts at the primary host again. The
    // callback adds the path itself and may run twice, so it must be repeatable.
    std::string answer = send(Settings::Get("api_host_primary"));
    if (CodeIsZero(answer)) return answer;
    ORB_LOG_WARN("switch host domain.");
    return send(Settings::Get("api_host_secondary"));
}

bool IsRegularFile(const std::string& path) {
    // The test for the empty path covers InstallerLogPath, which answers an empty string when
    // there is no temp folder.
    return !path.empty() && platform::PathExists(path) && !platform::IsDirectory(path);
}

// The ticket product id as a number: its leading decimal digits (with an optional sign), 0 when
// it has none.
long long TicketProductNumber(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

}  // namespace

// ---- CBaseReporter -----------------------------------------------------------------------------

CBaseReporter::CBaseReporter(std::string clientSign) : m_strClientSign(std::move(clientSign)) {}

CBaseReporter::~CBaseReporter() = default;

std::string CBaseReporter::InstallerLogPath() {
    const std::string temp = GetTempFolder();
    // The rest is appended without a separator, so the temp folder's name has to end in a slash.
    return temp.empty() ? std::string() : temp + "Kestrelvane/ORB/kvORB.log";
}

bool CBaseReporter::SendFile(const std::string& extraFilePath) {
    // The token is requested for the reporter's own product id, not for the product the ticket is
    // about. It must be stored before UploadFile and Report, which read it for their headers.
    m_strToken = GetApiToken(m_strApiProductId, m_strClientSign, GetOwnVersion());
    m_bInitialized = Init();
    if (!m_bInitialized || m_strToken.empty()) {
        ORB_LOG_ERROR("send file failed! not init.");
        return false;
    }

    std::vector<std::string> uploaded;
    for (const std::string& path : {InstallerLogPath(), extraFilePath}) {
        // A missing file or a failed upload does not stop the other one. If only the installer's
        // log gets through, uploaded holds one path and the report is still made.
        if (IsRegularFile(path) && UploadFile(path)) uploaded.push_back(path);
    }
    return Report(uploaded);
}

// ---- CSupportReporter --------------------------------------------------------------------------

CSupportReporter::CSupportReporter(std::string clientSign) : CBaseReporter(std::move(clientSign)) {}

// Nothing to prepare here, so in SendFile only an empty token can stop this reporter before the
// uploads.
bool CSupportReporter::Init() { return true; }

bool CSupportReporter::SetTicket(const std::string& title, const std::string& contents, const std::string& contact) {
    m_strTitle = title;
    m_strContents = contents;
    m_strContact = contact;
    ORB_LOG_INFO("contact: %s", contact.c_str());
    ORB_LOG_INFO("content: %s", contents.c_str());
    return true;
}

bool CSupportReporter::UploadFile(const std::string& path) {
    const std::vector<std::string> headers = {"Authorization: Bearer " + m_strToken,
                                              "Content-Type: multipart/form-data"};
    const std::string answer = WithFallbackHost([&](const std::string& host) {
        int code = 0;
        return ns_LUX::CurlFormDataRequest(host + "/v1/crm/ticket/file/upload", headers, path, code);
    });
    if (!CodeIsZero(answer)) return false;
    // The whole answer is kept as text; TicketBody parses it and takes out its "data" object.
    m_vecUploadAnswers.push_back(answer);
    return true;
}

std::string CSupportReporter::TicketBody() const {
    const bool email = m_strContact.find('@') != std::string::npos;
    JsonPtr body(cJSON_CreateObject());
    if (!body) return std::string();
    cJSON_AddStringToObject(body.get(), "title", m_strTitle.c_str());
    cJSON_AddStringToObject(body.get(), "contents", m_strContents.c_str());
    cJSON_AddStringToObject(body.get(), "contact_type", email ? "email" : "mobile");
    cJSON_AddStringToObject(body.get(), email ? "email" : "mobile", m_strContact.c_str());
    // Leading digits count, so "58a" is sent as 58 and an empty id as 0.
    cJSON_AddNumberToObject(body.get(), "product_id", static_cast<double>(TicketProductNumber(m_strTicketProductId)));
    cJSON_AddStringToObject(body.get(), "product_version", m_strTicketProductVersion.c_str());
    // cJSON holds numbers as double. The form id has 14 digits and lies below 2^53, so it passes
    // through without losing any.
    cJSON_AddNumberToObject(body.get(), "ticket_form_id", static_cast<double>(kTicketFormId));
    cJSON* attachments = cJSON_AddArrayToObject(body.get(), "attachment");
    for (const std::string& answer : m_vecUploadAnswers) {
        JsonPtr parsed(cJSON_ParseWithLength(answer.data(), answer.size()));
        // Detaching moves "data" out of the parsed tree, so it outlives parsed, which is deleted
        // at the end of each round.
        cJSON* data = parsed ? cJSON_DetachItemFromObjectCaseSensitive(parsed.get(), "data") : nullptr;
        // The array takes ownership of an object. A "data" of another type belongs to nobody after
        // detaching and is deleted; cJSON_Delete accepts null for a missing one.
        if (cJSON_IsObject(data))
            cJSON_AddItemToArray(attachments, data);
        else
            cJSON_Delete(data);
    }
    char* text = cJSON_PrintUnformatted(body.get());
    if (!text) return std::string();
    std::string out = text;
    cJSON_free(text);
    return out;
}

bool CSupportReporter::Report(const std::vector<std::string>& uploadedFiles) {
    // The list serves only as this check: without an uploaded file no ticket is posted. The
    // attachments themselves come from the answers UploadFile kept.
    if (uploadedFiles.empty()) return false;
    ORB_LOG_INFO("report support.");
    const std::vector<std::string> headers = {"Authorization: Bearer " + m_strToken,
                                              "Content-Type: application/json"};
    // Built once before sending, so both hosts get the same text.
    const std::string body = TicketBody();
    const std::string answer = WithFallbackHost([&](const std::string& host) {
        int code = 0;
        return ns_LUX::CurlRequest(ns_LUX::RequestMethod::Post, host + "/v1/support/tickets", headers, true, false,
                                   body, code);
    });
    // The code stays -1 in the log line when the answer holds no number under "code".
    int code = -1;
    if (!ApiAnswerCode(answer, code) || code != 0) {
        ORB_LOG_ERROR("report support failed! code=[%d].", code);
        return false;
    }
    return true;
}

}  // namespace orb
