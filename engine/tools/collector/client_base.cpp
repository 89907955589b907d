#include "engine/tools/collector/client_base.h"

#include "engine/core/common/text.h"
#include "engine/core/supernode/context.h"
#include "engine/core/supernode/enviroment.h"
#include "engine/core/supernode/meta.h"
#include "engine/core/supernode/url.h"
#include "engine/tools/collector/report_client.h"

namespace tools::collector {

using core::common::format;

void ClientBase::buildUrl(ReportClient& client, core::supernode::Url& url) {
  const core::supernode::Enviroment& environment = client.environment();
  const core::supernode::Context& context = client.context();
  const core::supernode::MetaData& meta = client.meta();
  auto& query = url.query;
  query["p2p"] = environment.p2pEnabled ? "1" : "0";
  query["gID"] = meta.p2pGroupId;
  query["ver"] = "ozm." + core::supernode::Enviroment::versionText();
  query["type"] = context.selectorType;
  query["termid"] = format("%d", context.termid);
  query["platid"] = context.platid;
  query["splatid"] = context.splatid;
  query["vtype"] = context.vtype;
  query["vformat"] = context.metaType;
  query["geo"] = context.geo;
  if (meta.type != core::common::ChannelKind::kLive) query["gdur"] = format("%ld", static_cast<long>(meta.totalDuration / 1000));
  query["appid"] = environment.externalAppId;
  query["ozmid"] = environment.moduleId;
  query["package"] = environment.externalAppPackageName;
  query["streamid"] = context.streamId;
  query["p-rtmfp"] = context.protocolRtmfpDisabled ? "0" : "1";
  query["p-ozm"] = context.protocolWebsocketDisabled ? "0" : "1";
  if (!context.p1.empty()) query["p1"] = context.p1;
  if (!context.p2.empty()) query["p2"] = context.p2;
  if (!context.p3.empty()) query["p3"] = context.p3;
  if (!context.uuid.empty()) query["uuid"] = context.uuid;
  if (!context.ch.empty()) query["ch"] = context.ch;
}

void ClientStage::reset() {
  act = 0;
  err = 0;
  utime = 0;
  size1 = 0;
  size2 = 0;
  port = 0;
}

void ClientStage::buildUrl(ReportClient& client, core::supernode::Url& url) {
  ClientBase::buildUrl(client, url);
  url.path = "/ClientStageInfo";
  auto& query = url.query;
  query["act"] = format("%d", static_cast<int>(act));
  query["err"] = format("%d", err);
  query["utime"] = format("%ld", static_cast<long>(utime / 1000));
  query["size1"] = format("%ld", static_cast<long>(size1));
  query["size2"] = format("%ld", static_cast<long>(size2));
  query["ip"] = ip;
  query["port"] = format("%d", static_cast<int>(port));
}

}  // namespace tools::collector
