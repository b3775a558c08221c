#pragma once
// One SQL value, as bound to a parameter or read from a column.
#include <boost/container/small_vector.hpp>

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

// Values of one call (bound values, one row). Small counts stay off the heap.
using SqlValues = boost::container::small_vector<SqlValue, 8>;
using ColumnNames = boost::container::small_vector<std::string, 8>;

// The rows of one call: the column names once, then each row's values in column order.
struct RowSet {
  ColumnNames names;
  boost::container::small_vector<SqlValues, 1> rows;
};

struct Changes {
  std::uint64_t changes = 0;
  std::int64_t last_insert_rowid = 0;
};

}  // namespace quenzar::addon::db
