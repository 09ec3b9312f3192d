'''logind mock whose inhibitor locks are listed under their holders' own uid and pid.

Everything else is python-dbusmock's logind template. Its own Inhibit lists every lock as
uid 1000, pid 123456; code that finds its own locks by pid needs the real ones, which the
bus daemon knows for every caller. The lock still goes when the last copy of its
descriptor is closed, by the holder or by the kernel when the holder dies.
'''

import os

import dbus
from gi.repository import GLib

from dbusmock import mockobject
from dbusmock.templates.logind import *  # noqa: F401,F403 (load() and the other methods)
from dbusmock.templates.logind import MAIN_IFACE


@dbus.service.method(MAIN_IFACE, in_signature='ssss', out_signature='h',
                     sender_keyword='sender', connection_keyword='connection')
def Inhibit(_, what, who, why, mode, sender=None, connection=None):
    if not hasattr(mockobject, 'inhibitors'):
        mockobject.inhibitors = []
    daemon = dbus.Interface(connection.get_object('org.freedesktop.DBus', '/org/freedesktop/DBus'),
                            'org.freedesktop.DBus')
    uid = daemon.GetConnectionUnixUser(sender)
    pid = daemon.GetConnectionUnixProcessID(sender)
    watched_end, sent_end = os.pipe()
    entry = (what, who, why, mode, dbus.UInt32(uid), dbus.UInt32(pid))
    mockobject.inhibitors.append(entry)

    def dropped(fd, _condition):
        os.close(fd)
        mockobject.inhibitors.remove(entry)
        return False

    GLib.unix_fd_add_full(GLib.PRIORITY_HIGH, watched_end, GLib.IO_HUP, dropped)
    GLib.idle_add(os.close, sent_end)
    return sent_end
