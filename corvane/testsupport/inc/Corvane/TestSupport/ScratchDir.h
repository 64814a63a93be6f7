// A scratch folder for one test.
#ifndef CORVANE_TESTSUPPORT_SCRATCHDIR_H
#define CORVANE_TESTSUPPORT_SCRATCHDIR_H

#include <filesystem>
#include <string>
#include <vector>

namespace Corvane::TestSupport {

    // A fresh, empty folder of its own under the temporary folder ($TMPDIR,
    // else /tmp), named after the running test and made unique by mkdtemp, so
    // that tests run at once in one or several programs never share one. It
    // is removed with its contents at the end, unless the running test has
    // failed by then: it is kept for a look at what the test wrote, and its
    // path is printed.
    class ScratchDir {
       public:
        ScratchDir();
        ~ScratchDir();
        ScratchDir(const ScratchDir&) = delete;
        ScratchDir& operator=(const ScratchDir&) = delete;

        const std::filesystem::path& path() const { return m_path; }
        std::string str() const { return m_path.string(); }
        // The path of an entry of the folder.
        std::string operator/(const std::string& name) const { return (m_path / name).string(); }
        // Names of the entries in the folder, sorted (temporary files included).
        std::vector<std::string> files() const;

       private:
        std::filesystem::path m_path;
    };

}  // namespace Corvane::TestSupport

#endif
