"""A few X11 queries for end-to-end tests, over libX11 through ctypes (standard library only).

    with x11.Display(os.environ["DISPLAY"]) as d:
        for w in d.client_windows():
            d.title(w), d.pid(w), d.wm_state(w), d.geometry(w), d.min_size(w)
        d.change_wm_state(w, add=False, states=["_NET_WM_STATE_MAXIMIZED_VERT", ...])

X errors (a window that vanished between two calls) are ignored instead of ending the process.
"""

import ctypes
import ctypes.util

_lib = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")

Window = ctypes.c_ulong
Atom = ctypes.c_ulong
_ANY_PROPERTY_TYPE = 0
_CLIENT_MESSAGE = 33
_SUBSTRUCTURE_REDIRECT_MASK = 1 << 20
_SUBSTRUCTURE_NOTIFY_MASK = 1 << 19
_P_MIN_SIZE = 1 << 4

_lib.XOpenDisplay.restype = ctypes.c_void_p
_lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
_lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
_lib.XDefaultRootWindow.restype = Window
_lib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
_lib.XInternAtom.restype = Atom
_lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
_lib.XGetAtomName.restype = ctypes.c_void_p
_lib.XGetAtomName.argtypes = [ctypes.c_void_p, Atom]
_lib.XFree.argtypes = [ctypes.c_void_p]
_lib.XGetWindowProperty.argtypes = [
    ctypes.c_void_p, Window, Atom, ctypes.c_long, ctypes.c_long, ctypes.c_int, Atom,
    ctypes.POINTER(Atom), ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
    ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
_lib.XQueryTree.argtypes = [
    ctypes.c_void_p, Window, ctypes.POINTER(Window), ctypes.POINTER(Window),
    ctypes.POINTER(ctypes.POINTER(Window)), ctypes.POINTER(ctypes.c_uint)]
_lib.XGetGeometry.argtypes = [
    ctypes.c_void_p, Window, ctypes.POINTER(Window), ctypes.POINTER(ctypes.c_int),
    ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_uint), ctypes.POINTER(ctypes.c_uint),
    ctypes.POINTER(ctypes.c_uint), ctypes.POINTER(ctypes.c_uint)]
_lib.XTranslateCoordinates.argtypes = [
    ctypes.c_void_p, Window, Window, ctypes.c_int, ctypes.c_int, ctypes.POINTER(ctypes.c_int),
    ctypes.POINTER(ctypes.c_int), ctypes.POINTER(Window)]
_lib.XSendEvent.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
_lib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]

_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
_ignore_errors = _ERROR_HANDLER(lambda display, event: 0)
_lib.XSetErrorHandler.argtypes = [_ERROR_HANDLER]
_lib.XSetErrorHandler(_ignore_errors)


class _ClientMessageData(ctypes.Union):
    _fields_ = [("b", ctypes.c_char * 20), ("s", ctypes.c_short * 10), ("l", ctypes.c_long * 5)]


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", Window), ("message_type", Atom),
                ("format", ctypes.c_int), ("data", _ClientMessageData)]


class _Event(ctypes.Union):  # XEvent: 24 longs
    _fields_ = [("client", _ClientMessage), ("pad", ctypes.c_long * 24)]


class Display:
    def __init__(self, name):
        self._d = _lib.XOpenDisplay(name.encode())
        if not self._d:
            raise OSError("cannot open X display %s" % name)
        self.root = _lib.XDefaultRootWindow(self._d)

    def close(self):
        if self._d:
            _lib.XCloseDisplay(self._d)
            self._d = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def atom(self, name):
        return _lib.XInternAtom(self._d, name.encode(), 0)

    def atom_name(self, atom):
        p = _lib.XGetAtomName(self._d, atom)
        if not p:
            return None
        try:
            return ctypes.string_at(p).decode()
        finally:
            _lib.XFree(p)

    def property(self, window, name, type_name=None):
        """(format, items): bytes for format 8, a list of ints for 16 and 32; None if unset."""
        actual_type, actual_format = Atom(), ctypes.c_int()
        count, after, data = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
        req = self.atom(type_name) if type_name else _ANY_PROPERTY_TYPE
        status = _lib.XGetWindowProperty(
            self._d, window, self.atom(name), 0, 1 << 20, 0, req, ctypes.byref(actual_type),
            ctypes.byref(actual_format), ctypes.byref(count), ctypes.byref(after),
            ctypes.byref(data))
        if status != 0 or not data.value:
            return None
        try:
            if actual_type.value == 0:
                return None
            n = count.value
            if actual_format.value == 8:
                return 8, ctypes.string_at(data.value, n)
            if actual_format.value == 16:
                return 16, list((ctypes.c_short * n).from_address(data.value))
            # Format 32 comes back as C longs.
            return 32, list((ctypes.c_ulong * n).from_address(data.value))
        finally:
            _lib.XFree(data)

    def title(self, window):
        value = self.property(window, "_NET_WM_NAME", "UTF8_STRING") or \
            self.property(window, "WM_NAME")
        return value[1].decode("utf-8", "replace") if value and value[0] == 8 else None

    def pid(self, window):
        value = self.property(window, "_NET_WM_PID", "CARDINAL")
        return value[1][0] if value and value[1] else None

    def wm_state(self, window):
        """The names in _NET_WM_STATE (e.g. "_NET_WM_STATE_MAXIMIZED_VERT")."""
        value = self.property(window, "_NET_WM_STATE", "ATOM")
        return {self.atom_name(a) for a in value[1]} if value else set()

    def maximized(self, window):
        return {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"} <= \
            self.wm_state(window)

    def min_size(self, window):
        """The minimum size from WM_NORMAL_HINTS, or None."""
        value = self.property(window, "WM_NORMAL_HINTS")
        if not value or value[0] != 32 or len(value[1]) < 7 or not value[1][0] & _P_MIN_SIZE:
            return None
        return value[1][5], value[1][6]

    def geometry(self, window):
        """(x, y, width, height) of the window's inside, x and y on the root window."""
        root, x, y = Window(), ctypes.c_int(), ctypes.c_int()
        w, h, border, depth = ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint()
        if not _lib.XGetGeometry(self._d, window, ctypes.byref(root), ctypes.byref(x),
                                 ctypes.byref(y), ctypes.byref(w), ctypes.byref(h),
                                 ctypes.byref(border), ctypes.byref(depth)):
            return None
        rx, ry, child = ctypes.c_int(), ctypes.c_int(), Window()
        _lib.XTranslateCoordinates(self._d, window, self.root, 0, 0, ctypes.byref(rx),
                                   ctypes.byref(ry), ctypes.byref(child))
        return rx.value, ry.value, w.value, h.value

    def children(self, window):
        root, parent = Window(), Window()
        kids, n = ctypes.POINTER(Window)(), ctypes.c_uint()
        if not _lib.XQueryTree(self._d, window, ctypes.byref(root), ctypes.byref(parent),
                               ctypes.byref(kids), ctypes.byref(n)):
            return []
        try:
            return [kids[i] for i in range(n.value)]
        finally:
            if kids:
                _lib.XFree(kids)

    def client_windows(self):
        """Top-level application windows: the window manager's client list, or (without a
        window manager) every window in the tree that carries _NET_WM_PID."""
        listed = self.property(self.root, "_NET_CLIENT_LIST", "WINDOW")
        if listed:
            return list(listed[1])
        found, stack = [], list(self.children(self.root))
        while stack:
            w = stack.pop()
            if self.pid(w) is not None:
                found.append(w)
            else:
                stack.extend(self.children(w))
        return found

    def has_window_manager(self):
        value = self.property(self.root, "_NET_SUPPORTING_WM_CHECK", "WINDOW")
        return bool(value and value[1])

    def _send_to_window_manager(self, window, message_type, data):
        """Sends a 32-bit client message about window to the root window, as EWMH asks."""
        event = _Event()
        msg = event.client
        msg.type = _CLIENT_MESSAGE
        msg.send_event = 1
        msg.window = window
        msg.message_type = self.atom(message_type)
        msg.format = 32
        for i, value in enumerate(data):
            msg.data.l[i] = value
        _lib.XSendEvent(self._d, self.root, 0,
                        _SUBSTRUCTURE_REDIRECT_MASK | _SUBSTRUCTURE_NOTIFY_MASK,
                        ctypes.byref(event))
        _lib.XSync(self._d, 0)

    def change_wm_state(self, window, add, states):
        """Asks the window manager to add or remove up to two _NET_WM_STATE names."""
        self._send_to_window_manager(window, "_NET_WM_STATE", [
            1 if add else 0,
            self.atom(states[0]),
            self.atom(states[1]) if len(states) > 1 else 0,
            1,  # the request comes from an application
        ])

    def activate(self, window):
        """Asks the window manager to activate (raise and focus) window, as a pager does."""
        # 2: the request comes from a pager, so no focus-stealing rules apply.
        self._send_to_window_manager(window, "_NET_ACTIVE_WINDOW", [2, 0, 0])
