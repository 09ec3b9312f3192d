'''logind mock whose inhibitor locks are listed under their holders' own uid and pid, and
whose LockSession locks the session as logind does.

Everything else is python-dbusmock's logind template. Its own Inhibit lists every lock as
uid 1000, pid 123456; code that finds its own locks by pid needs the real ones, which the
bus daemon knows for every caller. The lock still goes when the last copy of its
descriptor is closed, by the holder or by the kernel when the holder dies. Its own
LockSession does nothing; here it sends the session's Lock signal (logind's way of telling
the session's screen locker), or fails for a session that does not exist.
'''

import os

import dbus
from gi.repository import GLib

from dbusmock import mockobject
from dbusmock.templates.logind import *  # noqa: F401,F403 (the other methods)
from dbusmock.templates import logind as stock
from dbusmock.templates.logind import MAIN_IFACE


def load(mock, parameters):
    stock.load(mock, parameters)
    mock.AddMethod(MAIN_IFACE, 'LockSession', 's', '',
                   "path = '/org/freedesktop/login1/session/' + args[0]\n"
                   "if path not in objects:\n"
                   "    raise dbus.exceptions.DBusException('No session ' + args[0],\n"
                   "        name='org.freedesktop.login1.NoSuchSession')\n"
                   "objects[path].EmitSignal('org.freedesktop.login1.Session', 'Lock', '', [])\n")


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
