#pragma once
// A match as the application caches it (Match) and one side of a versus
// match (Team), built from the sports service's match replies.
//
// Match::managedObjectWithMetadata finds the match by the reply's "id" in a
// context (or inserts it there) and applies updateWithMetadata: the keys a
// reply carries overwrite, the keys it lacks keep their value, except a
// missing "matchState", which reads as 0 (not started). Teams are created
// with the first reply that carries a non-empty team list and afterwards
// only updated by id: a later list neither adds nor removes teams.
//
// The subscription flag is the user's own (no server call). The subscription
// operations set it on the match of the main context at once, so a watcher
// of isSubscribe and loadSubscribedMatches see it before the store write,
// and run the save chain, which writes it to the store file. The completion
// says whether the file holds the flag asked for once the chain has
// answered: a failed save rolls the flag back to the file's value, so the
// match is then as the store has it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/data/cache_store_entities.h"
#include "platform/foundation/error.h"
#include "platform/foundation/value.h"
#include "platform/store/managed_object_context.h"

class Team;

class Match : public _Match {
 public:
  // Registers the entity classes and the dictionary transformer the store
  // needs for matches; the other operations call it themselves.
  static void initialize();

  // The match the dictionary describes, found by "id" in context or inserted
  // there, with the dictionary applied; a lookup error counts as not found.
  // Null when metadata is not a dictionary or there is no context.
  static std::shared_ptr<Match> managedObjectWithMetadata(
      const platform::Value& metadata, const std::shared_ptr<platform::ManagedObjectContext>& context);
  static std::shared_ptr<Match> findObjectWithID(const std::string& matchId,
                                                 const std::shared_ptr<platform::ManagedObjectContext>& context,
                                                 platform::Error* error);
  // Applies the reply's keys and team lists; anything but a dictionary
  // changes nothing.
  void updateWithMetadata(const platform::Value& metadata);

  // Queries of the main context (main loop only). Nothing when no match
  // qualifies (loadSubscribedMatches) or the fetch fails.
  static std::optional<std::vector<std::shared_ptr<Match>>> matchesWithStatus(int32_t state);
  static std::optional<std::vector<std::shared_ptr<Match>>> loadSubscribedMatches();
  // Every subscribed match, an empty list when there is none; nothing when
  // the fetch fails (no store set up, a read the file refused), with its
  // error: a failed read says nothing of the subscriptions.
  static std::optional<std::vector<std::shared_ptr<Match>>> fetchSubscribedMatches(platform::Error* error);

  // Main loop only. The completion gets true once the flag is in the store
  // file, false (with the flag as the file has it) when the save that held
  // it failed, or there is no store file (none set up, or one kept in
  // memory), or the store does not have the match (one built from an answer
  // that could not be saved).
  using SubscriptionCompletion = std::function<void(bool succeeded)>;
  static void subscribeToMatch(const std::shared_ptr<Match>& match, SubscriptionCompletion completionHandler);
  static void unsubscribeToMatch(const std::shared_ptr<Match>& match, SubscriptionCompletion completionHandler);

  // isVs exactly 1: both team lists non-empty and of the same length;
  // otherwise a matchPic that is not blank. Nothing in the application calls
  // it.
  bool isValidMatch() const;

  // The team lists as Team objects.
  std::vector<std::shared_ptr<Team>> awayTeams() const;
  std::vector<std::shared_ptr<Team>> homeTeams() const;

 private:
  static void changeSubscription(const std::shared_ptr<Match>& match, bool subscribed,
                                 SubscriptionCompletion completionHandler);
};

class Team : public _Team {
 public:
  static std::shared_ptr<Team> findObjectWithID(const std::string& teamId,
                                                const std::shared_ptr<platform::ManagedObjectContext>& context,
                                                platform::Error* error);
  // The team with the dictionary's "id", or a new one filled by
  // didReceiveMetadata; a team that exists is left as it is. Nothing in the
  // application calls it: match replies build their teams in
  // Match::updateWithMetadata.
  static std::shared_ptr<Team> managedObjectWithMetadata(
      const platform::Value& metadata, const std::shared_ptr<platform::ManagedObjectContext>& context);
  // Sets teamId, name, imageUrl (its 100 by 100 variant), vxId and score;
  // isHome and support stay.
  void didReceiveMetadata(const platform::Value& metadata);
};
