#include "app/data/match.h"

#include "app/data/current_data_repository.h"
#include "app/data/entity_metadata.h"
#include "app/data/resizable_image_url_generator.h"
#include "app/data/sync_object_support.h"
#include "platform/store/fetch_request.h"
#include "platform/store/store_error.h"

namespace {

using platform::Value;
namespace em = entity_metadata;

template <typename T, typename Base>
std::vector<std::shared_ptr<T>> downcast(const platform::OrderedSet<Base>& set) {
  std::vector<std::shared_ptr<T>> out;
  for (const auto& o : set) {
    if (auto t = std::dynamic_pointer_cast<T>(o)) out.push_back(t);
  }
  return out;
}

std::optional<std::vector<std::shared_ptr<Match>>> fetchMainMatches(const platform::Predicate& predicate,
                                                                    platform::Error* error = nullptr) {
  auto repository = currentDataRepository();
  auto context = repository ? repository->mainObjectContext() : nullptr;
  if (!context) {
    if (error) *error = platform::makeStoreError(platform::StoreErrorCode::NoPersistentStore, "no store is set up");
    return std::nullopt;
  }
  auto request = platform::FetchRequest::fetchRequestWithEntityName(Match::entityName());
  request.setPredicate(predicate);
  auto found = context->executeFetchRequest(request, error);
  if (!found) return std::nullopt;
  std::vector<std::shared_ptr<Match>> matches;
  for (const auto& o : *found) {
    if (auto m = std::dynamic_pointer_cast<Match>(o)) matches.push_back(m);
  }
  return matches;
}

// Applies one team list of a reply (see Match::updateWithMetadata).
void applyTeams(Match& match, const Value& list, bool home) {
  if (!list.isArray()) return;
  const auto existing = home ? match.embeddedHomeTeam() : match.embeddedAwayTeam();
  if (!existing.empty()) {
    // Known teams are updated from the elements that carry their id; the
    // list's membership and order stay as they are.
    for (const auto& team : existing) {
      for (const Value& element : list.elements()) {
        if (!element.isObject()) continue;
        const auto id = em::text(element["id"]);
        if (!id || id != team->teamId()) continue;
        team->setTeamId(id);
        team->setIsHomeValue(home);
        if (element.contains("name")) team->setName(em::text(element["name"]));
        if (element.contains("imageUrl")) {
          team->setImageUrl(ResizableImageURLGenerator::getMatchImage(element["imageUrl"]));
        }
        if (element.contains("vxId")) team->setVxIdValue(em::integer(element["vxId"]).value_or(0));
        if (element.contains("score")) team->setScoreValue(em::integer(element["score"]).value_or(0));
        if (element.contains("support")) team->setSupportValue(em::integer(element["support"]).value_or(0));
      }
    }
    return;
  }
  auto context = match.managedObjectContext();
  if (!context) return;
  for (const Value& element : list.elements()) {
    if (!element.isObject()) continue;  // a team is built from a dictionary only
    auto team = std::dynamic_pointer_cast<Team>(Team::insertInManagedObjectContext(context));
    if (!team) return;
    team->setTeamId(em::text(element["id"]));
    team->setIsHomeValue(home);
    team->setName(em::text(element["name"]));
    team->setImageUrl(ResizableImageURLGenerator::getMatchImage(element["imageUrl"]));
    team->setVxIdValue(em::integer(element["vxId"]).value_or(0));
    team->setScoreValue(em::integer(element["score"]).value_or(0));
    team->setSupportValue(em::integer(element["support"]).value_or(0));
    if (home) {
      match.addEmbeddedHomeTeamObject(team);
    } else {
      match.addEmbeddedAwayTeamObject(team);
    }
  }
}

bool isBlank(const std::optional<std::string>& text) {
  if (!text) return true;
  return text->find_first_not_of(" \t\n\r\v\f") == std::string::npos;
}

}  // namespace

void Match::initialize() { em::registerEntityClasses(); }

std::shared_ptr<Match> Match::managedObjectWithMetadata(const Value& metadata,
                                                        const std::shared_ptr<platform::ManagedObjectContext>& context) {
  initialize();
  if (!metadata.isObject() || !context) return nullptr;
  std::shared_ptr<Match> match;
  if (const auto id = em::text(metadata["id"])) {
    platform::Error ignored;  // a failed lookup counts as not found
    match = findObjectWithID(*id, context, &ignored);
  }
  if (!match) match = std::dynamic_pointer_cast<Match>(insertInManagedObjectContext(context));
  if (!match) return nullptr;
  match->updateWithMetadata(metadata);
  return match;
}

std::shared_ptr<Match> Match::findObjectWithID(const std::string& matchId,
                                               const std::shared_ptr<platform::ManagedObjectContext>& context,
                                               platform::Error* error) {
  initialize();
  return findObjectWithIdentifier<Match>("SELF.matchId == %@", matchId, context, error);
}

void Match::updateWithMetadata(const Value& d) {
  if (!d.isObject()) return;
  // Present keys overwrite, missing keys keep the value.
  auto text = [&d](const char* key, void (_Match::*set)(const std::optional<std::string>&), _Match& m) {
    if (d.contains(key)) (m.*set)(em::text(d[key]));
  };
  text("id", &_Match::setMatchId, *this);
  text("name", &_Match::setName, *this);
  text("vid", &_Match::setVid, *this);
  text("matchTime", &_Match::setMatchTime, *this);
  text("outerUrl", &_Match::setOuterUrl, *this);
  text("pid", &_Match::setPid, *this);
  text("eventId", &_Match::setEventId, *this);
  text("recordedId", &_Match::setRecordedId, *this);
  // Unlike every other key, a missing state resets the match to "not started".
  setMatchStateValue(em::integer(d["matchState"]).value_or(0));
  if (d.contains("isVs")) setIsVsValue(em::integer(d["isVs"]).value_or(0));
  text("matchPic", &_Match::setMatchPic, *this);
  text("stageName", &_Match::setStageName, *this);
  text("gameFType", &_Match::setGameFType, *this);
  text("gameSType", &_Match::setGameSType, *this);
  text("liveId", &_Match::setLiveIds, *this);
  if (d.contains("liveInfo")) setLiveinfo(d["liveInfo"]);
  text("groups", &_Match::setGroups, *this);
  applyTeams(*this, d["awayTeam"], false);
  applyTeams(*this, d["homeTeam"], true);
}

std::optional<std::vector<std::shared_ptr<Match>>> Match::matchesWithStatus(int32_t state) {
  initialize();
  return fetchMainMatches(platform::Predicate::predicateWithFormat("SELF.matchState == %@", {Value(state)}));
}

std::optional<std::vector<std::shared_ptr<Match>>> Match::loadSubscribedMatches() {
  initialize();
  auto matches = fetchMainMatches(platform::Predicate::predicateWithFormat("SELF.isSubscribe == %@", {Value(true)}));
  if (!matches || matches->empty()) return std::nullopt;
  return matches;
}

std::optional<std::vector<std::shared_ptr<Match>>> Match::fetchSubscribedMatches(platform::Error* error) {
  initialize();
  return fetchMainMatches(platform::Predicate::predicateWithFormat("SELF.isSubscribe == %@", {Value(true)}), error);
}

void Match::subscribeToMatch(const std::shared_ptr<Match>& match, SubscriptionCompletion completionHandler) {
  changeSubscription(match, true, std::move(completionHandler));
}

void Match::unsubscribeToMatch(const std::shared_ptr<Match>& match, SubscriptionCompletion completionHandler) {
  changeSubscription(match, false, std::move(completionHandler));
}

void Match::changeSubscription(const std::shared_ptr<Match>& match, bool subscribed,
                               SubscriptionCompletion completionHandler) {
  auto repository = currentDataRepository();
  auto background = repository ? repository->backroundManagedObjectContext() : nullptr;
  auto main = repository ? repository->mainObjectContext() : nullptr;
  // The flag is changed and answered in the main context, whose values are
  // the store's: the match there (the same object, as the screens show it).
  std::shared_ptr<Match> stored;
  if (match && main) {
    stored = match->managedObjectContext() == main
                 ? match
                 : std::dynamic_pointer_cast<Match>(main->objectWithID(match->objectID()));
  }
  // A store kept in memory (no file could be opened) would answer a
  // subscription as saved that the next start does not find; a match the
  // store does not have (its answer could not be saved) has no flag there.
  if (!stored || !background || repository->persistentStoreCoordinator()->persistentStores().empty()) {
    if (completionHandler) completionHandler(false);
    return;
  }
  // The flag goes into the main context first, so watchers see it at once
  // and the chain below (which saves the main context last) writes it.
  const std::optional<bool> previous = stored->isSubscribe();
  stored->setIsSubscribeValue(subscribed);
  repository->saveContext(background, [stored, subscribed, previous,
                                       completionHandler](const std::optional<platform::Error>&) {
    // The file's value answers. A save queued before this chain's may have
    // taken the flag with its own changes and written it, or failed and
    // rolled it back with them; either way the chain then found nothing of
    // this flag to write, and its own outcome says nothing about it.
    const bool kept = stored->committedValueForKey("isSubscribe").boolValue() == subscribed;
    // Not written (the chain's private save failed, and its main save is
    // still to come): no later save writes the flag answered no.
    if (!kept && stored->isSubscribe() == subscribed) stored->setIsSubscribe(previous);
    if (completionHandler) completionHandler(kept);
  });
}

bool Match::isValidMatch() const {
  if (isVsValue() == 1) {
    const auto home = embeddedHomeTeam();
    const auto away = embeddedAwayTeam();
    return !home.empty() && !away.empty() && home.count() == away.count();
  }
  return !isBlank(matchPic());
}

std::vector<std::shared_ptr<Team>> Match::awayTeams() const { return downcast<Team>(embeddedAwayTeam()); }

std::vector<std::shared_ptr<Team>> Match::homeTeams() const { return downcast<Team>(embeddedHomeTeam()); }

// --------------------------------------------------------------------- Team

std::shared_ptr<Team> Team::findObjectWithID(const std::string& teamId,
                                             const std::shared_ptr<platform::ManagedObjectContext>& context,
                                             platform::Error* error) {
  Match::initialize();
  return findObjectWithIdentifier<Team>("SELF.teamId == %@", teamId, context, error);
}

std::shared_ptr<Team> Team::managedObjectWithMetadata(const Value& metadata,
                                                      const std::shared_ptr<platform::ManagedObjectContext>& context) {
  Match::initialize();
  if (!metadata.isObject() || !context) return nullptr;
  if (const auto id = em::text(metadata["id"])) {
    platform::Error ignored;
    if (auto found = findObjectWithID(*id, context, &ignored)) return found;
  }
  auto team = std::dynamic_pointer_cast<Team>(insertInManagedObjectContext(context));
  if (team) team->didReceiveMetadata(metadata);
  return team;
}

void Team::didReceiveMetadata(const Value& metadata) {
  if (!metadata.isObject()) return;
  setTeamId(em::text(metadata["id"]));
  setName(em::text(metadata["name"]));
  setImageUrl(ResizableImageURLGenerator::getMatchImage(metadata["imageUrl"]));
  setVxIdValue(em::integer(metadata["vxId"]).value_or(0));
  setScoreValue(em::integer(metadata["score"]).value_or(0));
}
