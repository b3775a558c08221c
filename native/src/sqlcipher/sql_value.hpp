#pragma once
// One SQL value, as bound to a parameter or read from a column.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace quenzar::addon::db {

struct SqlNull {};
struct SqlText {
  std::string bytes;
};
struct SqlBlob {
  std::vector<std::uint8_t> bytes;
};

using SqlValue = std::variant<SqlNull, std::int64_t, double, SqlText, SqlBlob>;

// The rows of one call: the column names once, then each row's values in column order.
struct RowSet {
  std::vector<std::string> names;
  std::vector<std::vector<SqlValue>> rows;
};

struct Changes {
  std::uint64_t changes = 0;
  std::int64_t last_insert_rowid = 0;
};

}  // namespace quenzar::addon::db
