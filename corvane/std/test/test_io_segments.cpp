// Tables of compound rows read by field, as the Geant4 segment source reads them.
#include "Corvane/Formats/Hdf5.h"
#include "Corvane/Util/Exceptions.h"

#include "test_io_fixtures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <hdf5.h>

using namespace Corvane;
using namespace Corvane::Formats;
using Corvane::Formats::test::ScratchDir;
using ::testing::HasSubstr;

namespace {
    struct Row {
        std::int64_t id;
        float half;
        double negative;
        std::int32_t sevens;
        char label[4];
    };

    // Row r: id r, half r / 2 (exact in float32), negative -r - 0.25,
    // sevens 7 (r mod 13), label "ab"; in chunks of `chunk` rows, deflated.
    void write_table(const std::string& path, std::size_t rows, hsize_t chunk)
    {
        std::vector<Row> data(rows);
        for (std::size_t r = 0; r < rows; ++r) {
            data[r] = {std::int64_t(r), float(r) / 2, -double(r) - 0.25, std::int32_t(7 * (r % 13)), "ab"};
        }
        const hid_t text = H5Tcopy(H5T_C_S1);
        H5Tset_size(text, 4);
        const hid_t type = H5Tcreate(H5T_COMPOUND, sizeof(Row));
        H5Tinsert(type, "id", HOFFSET(Row, id), H5T_NATIVE_INT64);
        H5Tinsert(type, "half", HOFFSET(Row, half), H5T_NATIVE_FLOAT);
        H5Tinsert(type, "negative", HOFFSET(Row, negative), H5T_NATIVE_DOUBLE);
        H5Tinsert(type, "sevens", HOFFSET(Row, sevens), H5T_NATIVE_INT32);
        H5Tinsert(type, "label", HOFFSET(Row, label), text);
        const hsize_t n = rows;
        const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
        const hid_t space = H5Screate_simple(1, &n, nullptr);
        const hid_t create = H5Pcreate(H5P_DATASET_CREATE);
        H5Pset_chunk(create, 1, &chunk);
        H5Pset_deflate(create, 1);
        const hid_t set = H5Dcreate2(file, "segments", type, space, H5P_DEFAULT, create, H5P_DEFAULT);
        H5Dwrite(set, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, data.data());
        // A plain dataset beside it, which is no table.
        const hid_t plain = H5Dcreate2(file, "plain", H5T_IEEE_F64LE, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
        for (const hid_t id : {plain, set, create, space, type, text}) {
            H5Idec_ref(id);
        }
        H5Fclose(file);
    }
}  // namespace

// Every field comes back under its own name whatever its type, in the order
// asked, over several passes of whole chunks (600,000 rows of 4 fields take
// three passes of 53 chunks of 4999 rows): a pass that started at the wrong
// row or a field read into another's column would show.
TEST(Hdf5Reader, TableFieldsComeBackByNameOverPassesOfWholeChunks)
{
    ScratchDir dir;
    const std::string path = dir / "table.h5";
    const std::size_t rows = 600000;
    write_table(path, rows, 4999);
    const Hdf5Reader h5(path);
    EXPECT_EQ(h5.fields("segments"), (std::vector<std::string>{"id", "half", "negative", "sevens", "label"}));
    const auto columns = h5.field_doubles("segments", {"sevens", "negative", "id", "half"});
    ASSERT_EQ(columns.size(), 4u);
    std::size_t wrong = 0;
    for (std::size_t r = 0; r < rows; ++r) {
        wrong += columns[0][r] != 7.0 * double(r % 13) || columns[1][r] != -double(r) - 0.25 ||
                 columns[2][r] != double(r) || columns[3][r] != double(r) / 2;
    }
    EXPECT_EQ(wrong, 0u);

    const auto isolated =
        read_table_fields_isolated(path, "segments", [](const std::string& name) { return name == "negative"; });
    ASSERT_EQ(isolated.size(), 5u);  // every field, the unwanted ones empty
    EXPECT_EQ(isolated.at("negative"), columns[1]);
    EXPECT_TRUE(isolated.at("id").empty() && isolated.at("label").empty());
}

TEST(Hdf5Reader, RefusesWhatIsNoNumericFieldOfATable)
{
    ScratchDir dir;
    const std::string path = dir / "table.h5";
    write_table(path, 3, 2);
    struct Case {
        const char* table;
        std::vector<std::string> fields;
        const char* message;
    };
    const Case cases[] = {
        {"segments", {"id", "dE"}, "table \"segments\" has no field \"dE\""},
        {"segments", {"label"}, "field \"label\" of table \"segments\" is not numeric"},
        {"plain", {"id"}, "dataset \"plain\" is not a table"},
        {"steps", {"id"}, "no table \"steps\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            Hdf5Reader(path).field_doubles(c.table, c.fields);
            ADD_FAILURE() << "accepted";
        }
        catch (const ValueError& e) {
            EXPECT_THAT(e.what(), HasSubstr("HDF5 file \"" + path + "\": " + c.message));
        }
    }
}
