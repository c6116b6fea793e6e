"""A command in a /tmp and a network namespace of its own (root only): what it leaves in /tmp,
the ports it takes and its abstract sockets (X displays) meet nobody else's, and nobody else's
meet it. The folder `private` is mounted on /tmp for it; the folders in `keep` that lie under
/tmp (a checkout, a build folder) stay in view at their places.
"""

import os

_SCRIPT = r"""
set -e
private="$1"; shift
mount --make-rprivate /
ip link set lo up
IFS=:
for keep in $RAVU2_PRIVATE_NS_KEEP; do
  case "$keep" in /tmp/*) mkdir -p "$private/${keep#/tmp/}"; mount --bind "$keep" "$private/${keep#/tmp/}";; esac
done
unset IFS
mount --rbind "$private" /tmp
chmod 1777 /tmp
exec "$@"
"""


def private_tmp_and_net(private, argv, keep=(), env=None):
    """The argv and environment that run `argv` in the namespaces, `private` as its /tmp."""
    env = dict(os.environ if env is None else env)
    env["RAVU2_PRIVATE_NS_KEEP"] = ":".join(os.path.realpath(k) for k in keep if k)
    return ["unshare", "--mount", "--net", "sh", "-c", _SCRIPT, "sh", private, *argv], env
