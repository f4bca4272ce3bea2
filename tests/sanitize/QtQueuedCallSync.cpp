// Linked into the Qt code of the ThreadSanitizer build only.
//
// A worker hands a call to the window thread with QMetaObject::invokeMethod: the call object is built on the
// worker and run on the window thread, ordered by the lock of Qt's event queue. Qt is not instrumented and
// that lock is a futex, so ThreadSanitizer does not see the order and reports the call object's captures as
// raced (read by the window thread, written by the worker). A suppression would have to name a frame that
// every call handed over has below it, and so would hide real races in those calls as well.
//
// Instead this file tells ThreadSanitizer what Qt's queue guarantees: invokeMethod's entry point, which the
// template in our code calls, is taken over here; it wraps the call object so that handing it over releases
// and running (or dropping) it acquires, then goes on to Qt's own function.
#include <QObject>

#include <cstring>

#include <dlfcn.h>
#include <sanitizer/tsan_interface.h>

namespace {

class OrderedCall : public QtPrivate::QSlotObjectBase {
public:
    explicit OrderedCall(QtPrivate::QSlotObjectBase* call) : QSlotObjectBase(&impl), m_call(call)
    {
        __tsan_release(this);
    }

private:
    static void impl(int which, QSlotObjectBase* self, QObject* receiver, void** arguments, bool* result)
    {
        auto* ordered = static_cast<OrderedCall*>(self);
        switch (which) {
        case Call:
            __tsan_acquire(ordered);
            ordered->m_call->call(receiver, arguments);
            break;
        case Destroy:
            __tsan_acquire(ordered);
            ordered->m_call->destroyIfLastRef();
            delete ordered;
            break;
        default:
            if (result)
                *result = false;
            break;
        }
    }

    QtPrivate::QSlotObjectBase* m_call;
};

using InvokeMethodImpl = bool (*)(QObject*, QtPrivate::QSlotObjectBase*, Qt::ConnectionType, void*);

}  // namespace

bool QMetaObject::invokeMethodImpl(QObject* object, QtPrivate::QSlotObjectBase* slot, Qt::ConnectionType type,
                                   void* ret)
{
    static const InvokeMethodImpl qtOwn = [] {
        void* symbol = ::dlsym(
            RTLD_NEXT,
            "_ZN11QMetaObject16invokeMethodImplEP7QObjectPN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPv");
        InvokeMethodImpl function = nullptr;
        std::memcpy(&function, &symbol, sizeof function);
        return function;
    }();
    return qtOwn(object, new OrderedCall(slot), type, ret);
}
