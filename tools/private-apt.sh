# A private apt configuration: its own sources, lists, status and caches in one folder, used only to
# download packages and sources; nothing is installed into the system by it. The mirror addresses
# are read from the machine's own apt sources. Sourced, not run.

# Debian archive and security archive addresses of the machine's own apt sources.
configuredUris() {
    if compgen -G "/etc/apt/sources.list.d/*.sources" >/dev/null; then
        awk '/^URIs:/ {for (i = 2; i <= NF; i++) print $i}' /etc/apt/sources.list.d/*.sources
    fi
    local lists=()
    [ -f /etc/apt/sources.list ] && lists+=(/etc/apt/sources.list)
    compgen -G "/etc/apt/sources.list.d/*.list" >/dev/null && lists+=(/etc/apt/sources.list.d/*.list)
    if [ ${#lists[@]} -gt 0 ]; then
        awk '$1 == "deb" || $1 == "deb-src" {for (i = 2; i <= NF; i++) if ($i ~ /^[a-z+]+:\/\//) {print $i; break}}' \
            "${lists[@]}"
    fi
}
findMirror() {
    configuredUris | sed 's:/*$::' | grep -E '/debian$' | head -n 1 || true
}
findSecurityMirror() {
    configuredUris | sed 's:/*$::' | grep -E '/debian-security$' | head -n 1 || true
}

# writeAptConf DIR CONF ARCH: writes CONF, an apt configuration for architecture ARCH whose lists,
# status, caches, sources and preferences all live in DIR.
writeAptConf() {
    local dir=$1 conf=$2 arch=$3
    mkdir -p "$dir"/{lists/partial,archives/partial,sources.list.d,preferences.d}
    [ -f "$dir/status" ] || : > "$dir/status"
    cat > "$conf.new" <<EOF
APT::Architecture "$arch";
APT::Architectures { "$arch"; };
APT::Sandbox::User "root";
Dir::State::lists "$dir/lists";
Dir::State::status "$dir/status";
Dir::Cache "$dir";
Dir::Cache::archives "$dir/archives";
Dir::Etc::SourceList "$dir/sources.list";
Dir::Etc::SourceParts "$dir/sources.list.d";
Dir::Etc::Preferences "$dir/preferences";
Dir::Etc::PreferencesParts "$dir/preferences.d";
Acquire::Languages "none";
#clear APT::Update::Post-Invoke-Success;
#clear APT::Update::Post-Invoke;
#clear APT::Update::Pre-Invoke;
EOF
    mv "$conf.new" "$conf"
}
