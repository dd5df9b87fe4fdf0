# The compiler cache settings that scripts/run.sh and scripts/test.sh build with (sourced
# from the clone's root).
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/orvex-ccache}
# Let clones in other folders share the cache.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
# ccache reuses precompiled headers only with these (see its manual, "Precompiled headers");
# the two include_file ones let it cache the headers the build has only just written.
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
# On a miss ccache takes the headers a compilation read from the compiler's dependency file
# (Ninja asks for one) instead of running the preprocessor first, which added a tenth to a
# miss's compile time (every compilation of an empty cache, as CI's); hits are found as before.
export CCACHE_DEPEND=${CCACHE_DEPEND:-true}
