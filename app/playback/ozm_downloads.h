#pragma once
// The application's client of the engine's offline downloads. OzmDownloads
// asks the engine's local server to add, pause, resume, reorder and delete
// download tasks ("/download/<action>"), and keeps the engine's task list in
// items(), refreshed every 2.0 s from "/state/downloads" while it listens.
//
// The engine service, the app tag and the extra text are held once for the
// whole process: a new OzmDownloads replaces them for every instance. So is
// the listener: once one was started, a later startListener() of any instance
// starts nothing, even after stopListener().
//
// The poll runs on the main loop's clock: a repeating timer on the main loop
// hands the request to a serial queue (a synchronous GET with a 2 s limit),
// and the new list replaces items() on the main loop; items() is read and
// changed on the main loop only. The action methods wait for the engine's
// answer on the caller's thread and read no reply body.
//
// Nothing in the application creates one; JPOzmService's ozmDownloads stays
// unset.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class OzmService;

// One task of the engine's list. Fields the list has no key for stay empty.
struct OzmDownloadItem {
  std::string apptag_;         // "appTag"
  std::string taskid_;         // "id"
  int64_t state_ = 0;          // "state": 1 started, 2 finished, 3 pending, 4 failed, 5 paused, 6 removed
  std::string stateName_;      // "stateName"
  int32_t removedState_ = 0;   // "removeState"
  int32_t priority_ = 0;       // "priority"
  int32_t errorCode_ = 0;      // "errorCode"
  std::string url_;            // "url"
  std::string filename_;       // "fileName"
  std::string filepathTmp_;    // "tempPath"
  std::string filepath_;       // "filePath"
  std::string createTime_;     // "createTime" (seconds, as text)
  float progress_ = 0;         // "progress" (percent)
  int64_t finishedSize_ = 0;   // "finishedSize"
  int64_t size_ = 0;           // "size"
  std::string fileext_;        // "fileExt"
  int64_t downloadRate_ = 0;   // "downloadRate" (bytes per second)
  std::string expireTime_;
  int32_t fileErrorCode_ = 0;
  std::string base64Url_;
  std::string other_;
};

using OzmDownloadItems = std::vector<std::shared_ptr<OzmDownloadItem>>;

class OzmDownloads : public std::enable_shared_from_this<OzmDownloads> {
 public:
  static constexpr double kPollInterval = 2.0;
  // How long a poll waits for the list.
  static constexpr double kPollTimeout = 2.0;
  // Larger lists are not read.
  static constexpr size_t kMaxListBytes = 4u << 20;

  // Stores the service, the app tag and the extra text for the whole process;
  // the new instance's items() is empty.
  static std::shared_ptr<OzmDownloads> createWithService(std::shared_ptr<OzmService> service, std::string apptag,
                                                          std::string other);
  // Stops the listener (whoever started it) and empties items().
  ~OzmDownloads();
  OzmDownloads(const OzmDownloads&) = delete;
  OzmDownloads& operator=(const OzmDownloads&) = delete;

  // Main loop. Polls at once and then every kPollInterval, unless a listener
  // was started before in this process.
  void startListener();
  // Stops the polling for good; the listener stays recorded.
  void stopListener();
  // One poll: the engine's list is asked on the serial queue and replaces
  // items() on the main loop, followed by handleEventObject(). A failed
  // request or an unreadable list leaves items() as it was.
  void readXml();

  // A synchronous GET of the URL (spaces and other bytes a URL never holds
  // are escaped; "%" escapes stay as they are): false, with
  // "OZM: Http request failed:<description>" logged, when it fails or the
  // engine answers with an error status.
  static bool httpGet(const std::string& url);
  // "http://127.0.0.1:<port>/download/<action>?apptag_=<app tag>&taskid=<task id>".
  std::string getHttpUrl(const std::string& action, const OzmDownloadItem& item) const;

  // Adds a download of url to filePath (the engine keeps it inside its
  // download directory) with fileDesc for a name; the extra text is not sent.
  bool add(const std::string& url, const std::string& filePath, const std::string& fileDesc, const std::string& other);
  bool delete_(const OzmDownloadItem& item);
  bool pause(const OzmDownloadItem& item);
  bool resume(const OzmDownloadItem& item);
  bool prefer(const OzmDownloadItem& item);
  bool up(const OzmDownloadItem& item);
  bool down(const OzmDownloadItem& item);

  // Called on the main loop after every poll; does nothing.
  void handleEventObject();
  // Kept; nothing calls them back.
  void setDelegateObject(std::shared_ptr<void> object, std::string functionName);
  const std::shared_ptr<void>& callbackObject() const { return callbackObject_; }
  const std::string& callbackFunction() const { return callbackFunction_; }

  const OzmDownloadItems& items() const { return items_; }
  void setItems(OzmDownloadItems items) { items_ = std::move(items); }

  // The tasks of a "/state/downloads" reply ("resources" under "state"), in
  // list order; entries that are not objects are skipped. Nothing when the
  // body is larger than kMaxListBytes, not JSON, or has no such list.
  static std::optional<OzmDownloadItems> itemsFromList(const std::string& body);

  // The process-wide values.
  static std::shared_ptr<OzmService> sharedService();
  static std::string sharedApptag();
  static std::string sharedOther();
  // Tests: forgets the process-wide values and the recorded listener.
  static void resetForTesting();

 private:
  OzmDownloads() = default;
  int32_t port() const;

  std::shared_ptr<void> callbackObject_;
  std::string callbackFunction_;
  OzmDownloadItems items_;
};
