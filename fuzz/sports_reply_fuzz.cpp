// A sports-service reply body through the reply serializer, the envelope
// check and every record builder.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/data/board.h"
#include "app/data/extension_data.h"
#include "app/data/focus_item.h"
#include "app/data/sports_http_client.h"
#include "app/data/user_info.h"

// Wraps the input as the body of a 200 response; a body the serializer rejects ends the run there.
// An error found in the envelope does not, so the builders also run on error replies.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  platform::HttpResponse response;
  response.statusCode = 200;
  // The parity of the length picks the type, so an input replays the same way each time: 3 bytes
  // go as text/html, 4 as JSON with a gbk charset.
  response.headers = {{"Content-Type", size % 2 ? "text/html" : "application/json; charset=gbk"}};
  SportsResponseSerializer serializer;
  platform::Error error;
  auto reply = serializer.responseObjectForResponse(response, body, error);
  if (!reply) return 0;
  auto apiError = SportsHTTPClient::transportErrorWithResponse(*reply);
  if (apiError) (void)apiError->localizedDescription();
  const platform::Value payload = (*reply)["data"];
  std::vector<platform::Value> rows = payload.elements();
  // Besides its elements, the payload itself and its blockContent are passed as rows, so the
  // builders also meet values that are not list entries.
  rows.push_back(payload);
  rows.push_back(payload["blockContent"]);
  for (const auto& row : rows) {
    (void)ScoreBoard::createBoardWithJsonDic(row)->description();
    (void)ShooterBoard::createBoardWithJsonDic(row)->description();
    (void)AssistsBoard::createBoardWithJsonDic(row)->description();
    (void)ExtensionData::createExtensionDataWithJsonDic(row)->description();
    (void)UserInfo::createUserInfoWithJsonDic(row)->description();
    (void)UserInfo::createUserInfoUidWithJsonDic(row)->description();
    auto item = FocusItem::createFocusItemWithJsonDic(row);
    platform::KeyedCoder coder("FocusItem");
    item->encodeWithCoder(coder);
  }
  return 0;
}
