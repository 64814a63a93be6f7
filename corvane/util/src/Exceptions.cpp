/*
 * Error text travels as an errmsg attached to the exception; the readers look it up there and fall
 * back to a fixed string when none was attached.
 */
#include "Corvane/Util/Exceptions.h"

namespace Corvane {

    const char* Exception::what() const noexcept
    {
        if (const std::string* msg = boost::get_error_info<errmsg>(*this)) {
            return msg->c_str();
        }
        return "Corvane::Exception";
    }

    std::string message_of(const boost::exception& e)
    {
        if (const std::string* msg = boost::get_error_info<errmsg>(e)) {
            return *msg;
        }
        return "";
    }

    void value_error(const std::string& msg) { BOOST_THROW_EXCEPTION(ValueError() << errmsg{msg}); }

}  // namespace Corvane
