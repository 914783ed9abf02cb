// The install wizard's two pages. POSTUIInstallHandler ("/ktagent/install") takes the user's
// choice of packages and renders the confirmation page, after a dependency check against the
// repository when the form asks for one; POSTUIInstall2Handler ("/ktagent/install2") takes the
// confirmation, starts the install and shows the task's log page (a confirmation sent again, with
// the last task's id, only shows that task's log). Each handler is made for one request and used
// by its worker thread only. A dependency pass belongs to its handler: its lists live in the
// object and its files in a folder of the cache made for that pass alone, so passes of several
// requests run side by side.
#pragma once

#include <string>
#include <vector>

#include "agent/core/requesthandler.h"

namespace Wizard {
constexpr char kRouteSelect[] = "/ktagent/install";
constexpr char kRouteStart[] = "/ktagent/install2";
constexpr char kPageName[] = "";

constexpr char kInstallXsl[] = "install.xsl";
constexpr char kGetNamesXsl[] = "getnames.xsl";
constexpr char kEventXsl[] = "jyevent.xsl";

// Form fields.
constexpr char kTaskId[] = "taskId";
constexpr char kDisplayName[] = "displayName";
constexpr char kPackageList[] = "packageList";
constexpr char kMinDependency[] = "Min_Dependency";
constexpr char kForce[] = "force";
constexpr char kReboot[] = "reboot";
constexpr char kDependency[] = "dependency";
constexpr char kDependencyList[] = "QVLODList";
constexpr char kTrue[] = "true";
constexpr char kDependencyCommand[] = "dep";

// The refresh interval in seconds both pages give the log page.
constexpr char kLogRefreshSeconds[] = "5";
// The running install's log page as the selection page links it.
constexpr char kFromKtaRefresh[] = "&from=kta&refresh=";
constexpr char kRefresh[] = "&refresh=";
// Pause before the start page shows the new task's log.
constexpr int kStartPauseMs = 250;

// Files of one dependency pass, in its own folder of the cache.
constexpr char kPassFolderPattern[] = "depcheckXXXXXX";
constexpr char kRpmOutput[] = "testRPM.txt";
constexpr char kRequestCopy[] = "rpmdep.out";
constexpr char kDependencyFile[] = "DepListfromKTRM.xml";
constexpr char kSelectionFile[] = "inputforgetnames.xml";
constexpr char kIntermediateFile[] = "inputforinstallparse.xml";
constexpr char kInventoryCache[] = "srextinv.xml";

// The repository.
constexpr char kHttpsPrefix[] = "https://";
constexpr char kFileAddress[] = ":7443/ktrepository/repository?file=";
constexpr char kDependencyAddress[] = ":7443/ktrepository/catalog?dependency=true";
constexpr int kStatusOk = 200;
constexpr char kRpmProgram[] = "rpm";

// Levels of one pass at most: a repository that keeps naming dependents which never satisfy
// the trial ends here, with event 103.
constexpr int kDependencyLevelLimit = 8;

// Message ids.
constexpr int kMsgRepositoryAnswer = 103;
constexpr int kMsgNoPackages = 105;
constexpr int kMsgInstallBusy = 205;
constexpr int kMsgNoRepository = 209;
constexpr int kMsgInternalError = 706;
constexpr int kMsgInstallRunning = 921;
constexpr int kMsgRenderFailed = 971;
}  // namespace Wizard

// Event 103 of the dependency check: `data` (a header text or why the pass stopped), the
// repository host as the argument, the form's task id and the user.
void logDependencyEvent(const uString& data, const uString& argument, const uString& taskId,
                        const uString& userId);

class POSTUIInstallHandler : public RequestHandler {
public:
    explicit POSTUIInstallHandler(CEcb* ecb);
    ~POSTUIInstallHandler() override;
    int Handle() override;

    // One level of the dependency pass over a ","-separated list; the top level (recursive
    // false) starts the selection list from it. Always true. Login failures pass through.
    bool CheckDependencies(std::string fileList, bool recursive);
    static std::vector<std::string> SplitList(std::string text, std::string delimiter);
    // Downloads the files into the pass folder up to the first that fails. Always true.
    bool FetchRpmFiles(std::vector<std::string> files);
    // rpm's trial install over the unsettled entries; true when rpm exited with status 0.
    bool TestRpmInstall();
    // Reads the saved answer into the selection list and starts the next level. Always true.
    bool ReadDependencyList();
    // Writes the selection document into the pass folder. Always true.
    bool WriteSelectionDocument();

    // The pass folder (ending in "/"); its files are named by the pass's own constants.
    void SetPassFolder(const std::string& folder) { passFolder_ = folder; }
    const std::vector<std::string>& SelectionList() const { return selectionList_; }
    const std::vector<std::string>& TestedFiles() const { return testedFiles_; }

private:
    std::string PassFile(const char* name) const { return passFolder_ + name; }
    // Renders the confirmation page from a document; message 971 when that fails.
    void RenderConfirmation(xercesc::DOMDocument* doc, const CURLEncodedData& form, bool withCpld);
    // The dependency branch in a fresh pass folder, removed again afterwards.
    void RenderWithDependencies(const CURLEncodedData& form);

    std::vector<std::string> selectionList_;
    std::vector<std::string> testedFiles_;
    std::string passFolder_;
    int level_ = 0;  // levels of the pass now running
};

class POSTUIInstall2Handler : public RequestHandler {
public:
    explicit POSTUIInstall2Handler(CEcb* ecb);
    ~POSTUIInstall2Handler() override;
    int Handle() override;

private:
    // Event 205 and message 921 linking to the running install's log.
    void AnswerBusy();
    // The log page of one task, refreshing every five seconds.
    void ShowTaskLog(const uString& id);
};
