// The error report sent from the failure page: an access token, the installer's log and the
// product installer's log uploaded as attachments, and a support ticket naming them.
#pragma once
#include <string>
#include <vector>

namespace orb {

// The brand word whose client sign the support service knows the reporter by.
inline constexpr const char* kReporterBrand = "Kestrelvane";
// The product id the support service knows the reporter by (X-Prod-Id of the token request).
inline constexpr const char* kReporterProductId = "58159";

class CBaseReporter {
public:
    // clientSign: the machine's client sign for kReporterBrand (UTF-8).
    explicit CBaseReporter(std::string clientSign);
    virtual ~CBaseReporter();
    CBaseReporter(const CBaseReporter&) = delete;
    CBaseReporter& operator=(const CBaseReporter&) = delete;

    virtual bool Init() = 0;
    // Uploads one file; true when the service accepted it.
    virtual bool UploadFile(const std::string& path) = 0;
    // Creates the report from the uploaded files; true when the service accepted it.
    virtual bool Report(const std::vector<std::string>& uploadedFiles) = 0;

    // Obtains the token, uploads the installer's log and the extra file (each only when it
    // exists) and creates the report. True when the report was created. Blocks for the requests.
    bool SendFile(const std::string& extraFilePath);

    void SetTicketProductId(const std::string& productId) { m_strTicketProductId = productId; }
    void SetTicketProductVersion(const std::string& version) { m_strTicketProductVersion = version; }

    // The installer's own log file the report attaches.
    static std::string InstallerLogPath();

protected:
    bool m_bInitialized = false;
    std::string m_strApiProductId = kReporterProductId;
    std::string m_strClientSign;
    std::string m_strTicketProductId;
    std::string m_strTicketProductVersion;
    std::string m_strToken;
};

class CSupportReporter : public CBaseReporter {
public:
    explicit CSupportReporter(std::string clientSign);

    // Stores the ticket's title, contents and contact (UTF-8); always true.
    bool SetTicket(const std::string& title, const std::string& contents, const std::string& contact);

    bool Init() override;
    // Posts the file as the form part "file"; on success its answer is kept for the ticket.
    bool UploadFile(const std::string& path) override;
    // Posts the ticket with the "data" object of every kept upload answer as its attachments.
    bool Report(const std::vector<std::string>& uploadedFiles) override;

    // The ticket's JSON text as Report posts it (members in their fixed order, no blanks).
    std::string TicketBody() const;
    const std::vector<std::string>& UploadAnswers() const { return m_vecUploadAnswers; }

    static constexpr long long kTicketFormId = 48555767278724LL;

private:
    std::string m_strTitle;
    std::string m_strContents;
    std::string m_strContact;
    std::vector<std::string> m_vecUploadAnswers;
};

}  // namespace orb
