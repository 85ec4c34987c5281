#include "os/registry/registry_types.h"

namespace cvreg {

const char* statusText(Status status) {
    switch (status) {
    case Status::Ok:
        return "ok";
    case Status::NotFound:
        return "not found";
    case Status::AccessDenied:
        return "access denied";
    case Status::HasSubkeys:
        return "key has subkeys";
    case Status::ChildMustBeVolatile:
        return "a key below a volatile key must be volatile";
    case Status::InvalidName:
        return "invalid name";
    case Status::InvalidParameter:
        return "invalid parameter";
    case Status::KeyDeleted:
        return "key was deleted";
    case Status::NoMoreItems:
        return "no more items";
    case Status::TypeMismatch:
        return "value has another type";
    case Status::InvalidData:
        return "value data is malformed";
    case Status::Busy:
        return "registry database is busy";
    case Status::StoreError:
        return "registry database error";
    }
    return "unknown status";
}

}  // namespace cvreg
