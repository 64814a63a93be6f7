// An advisory lock on an output's final name, held for a run's lifetime, so
// two runs writing one file at once cannot both complete it (where the last
// rename would silently win): the second is refused when it starts.
#ifndef CORVANE_FORMATS_OUTPUTLOCK_H
#define CORVANE_FORMATS_OUTPUTLOCK_H

#include "Corvane/Util/Export.h"

#include <string>

namespace Corvane::Formats {

    class CORVANE_EXPORT OutputLock {
       public:
        // Locks the hidden file ".<name>.lock" beside path (flock, exclusive,
        // without waiting), made if missing and never followed through a
        // symlink, and writes this host and process into it. IOError naming
        // the process that holds it when another run does, or when the lock
        // file cannot be made. what names the output's purpose in messages.
        OutputLock(const std::string& path, const std::string& what);
        // Removes the lock file and releases the lock.
        ~OutputLock();
        OutputLock(const OutputLock&) = delete;
        OutputLock& operator=(const OutputLock&) = delete;

        const std::string& lock_path() const { return m_lock_path; }

       private:
        std::string m_lock_path;
        int m_fd = -1;
    };

}  // namespace Corvane::Formats

#endif
