// The meta keyspace: a tree of its own in "keyspaces/0" holding every keyspace's creation
// options and name. It is not a keyspace and is never written through the journal.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kelpo/create_options.h"
#include "kelpo/error.h"
#include "kelpo/supervisor.h"
#include "ledra/config.h"
#include "ledra/tree.h"

namespace kelpo {

// The meta tree's configuration: "keyspaces/0" below the database folder with the database's
// counters, cache and open-file table, small uncompressed blocks with a hash index, and
// filters tuned for point reads that hit.
ledra::Config meta_tree_config(const SupervisorInner& supervisor);

// A cheap shared handle: copies share the tree and the supervisor.
class MetaKeyspace {
 public:
  MetaKeyspace(ledra::Tree tree, Supervisor supervisor)
      : tree_(std::move(tree)), supervisor_(std::move(supervisor)) {}

  // Creates the meta tree of a new database.
  static Result<MetaKeyspace> create_new(Supervisor supervisor);

  struct NewKeyspace {
    std::uint64_t id = 0;
    std::string name;
    const CreateOptions* options = nullptr;
  };
  // Stores the names and options of new keyspaces in one bulk load: after a crash either
  // all of them are named or none. Then compacts the meta tree (a failure there is only
  // logged). Registers nothing.
  Result<void> create_keyspaces(const std::vector<NewKeyspace>& keyspaces);
  // Whether any keyspace name is stored (databases of the first layout stored none).
  Result<bool> has_any_name() const;

  // The name of keyspace `id`; none when it was never stored. A name that is not UTF-8 is
  // damage and gives an error.
  Result<std::optional<std::string>> resolve_id(std::uint64_t id) const;
  // The stored value of one option of keyspace `id`; none when absent.
  Result<std::optional<ledra::Slice>> get_kv_for_config(std::uint64_t id,
                                                        std::string_view option_name) const;
  // The creation options of keyspace `id`, every value checked.
  Result<CreateOptions> read_options(std::uint64_t id) const;

  ledra::Tree& tree() { return tree_; }
  const ledra::Tree& tree() const { return tree_; }

 private:
  Result<std::optional<ledra::Slice>> get(std::span<const std::uint8_t> key) const;

  ledra::Tree tree_;
  Supervisor supervisor_;
};

}  // namespace kelpo
