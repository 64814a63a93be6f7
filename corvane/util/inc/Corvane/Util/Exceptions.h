// The toolkit's exception kinds. Each carries its message as an errmsg item:
//   BOOST_THROW_EXCEPTION(ValueError() << errmsg{"what is wrong (why): what to do"});
#ifndef CORVANE_UTIL_EXCEPTIONS_H
#define CORVANE_UTIL_EXCEPTIONS_H

#include "Corvane/Util/Export.h"

#include <boost/exception/all.hpp>
#include <boost/throw_exception.hpp>

#include <exception>
#include <string>

namespace Corvane {

    using errmsg = boost::error_info<struct tag_errmsg, std::string>;

    // Base of every toolkit error; what() returns the attached errmsg.
    struct CORVANE_EXPORT Exception : virtual public std::exception, virtual public boost::exception {
        const char* what() const noexcept override;
    };

    struct CORVANE_EXPORT ValueError : virtual public Exception {};
    struct CORVANE_EXPORT RuntimeError : virtual public Exception {};
    struct CORVANE_EXPORT IOError : virtual public Exception {};
    struct CORVANE_EXPORT IndexError : virtual public Exception {};
    struct CORVANE_EXPORT FactoryException : virtual public Exception {};

    // The message attached to a toolkit exception, or "" when there is none.
    CORVANE_EXPORT std::string message_of(const boost::exception& e);

    // Throw a ValueError whose message the caller has built in full.
    [[noreturn]] CORVANE_EXPORT void value_error(const std::string& msg);

}  // namespace Corvane

#endif
