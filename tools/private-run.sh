# Sourced by the scripts that run the program, Xvfb and RDP servers inside private mount and
# network namespaces (unshare -m -n ...): privateRun gives the run fresh, empty /tmp, /home and
# /dev/shm, the loopback interface and a HOME of its own, so it neither sees nor leaves anything of
# the machine's own state. It leaves the working folder at /, out of the folders it covers.

privateRun() {
    cd /
    mount -t tmpfs -o mode=1777 tmpfs /tmp
    mount -t tmpfs -o mode=755 tmpfs /home
    mount -t tmpfs -o mode=1777 tmpfs /dev/shm
    mkdir -p /home/root
    ip link set lo up
    export HOME=/home/root
    unset XDG_CONFIG_HOME XDG_RUNTIME_DIR DISPLAY XAUTHORITY
}
