#version 120
#extension GL_ARB_texture_rectangle : enable
// Tryptamine: glowing rainbow edges whose colours flow over a dark, hue-shifting picture.
uniform sampler2DRect edges;  // tryptamine-edges.frag's: colour, and edge strength in alpha
uniform vec2 outputSize;
uniform float time;     // seconds
uniform float glow;     // how brightly the edges shine
uniform float cycles;   // rainbows from the darkest to the brightest parts
uniform float picture;  // 0 to 1: how much of the picture shows between the edges

vec3 rainbow(float hue) {
    return clamp(abs(fract(hue + vec3(0.0, 2.0 / 3.0, 1.0 / 3.0)) * 6.0 - 3.0) - 1.0, 0.0, 1.0);
}

void main() {
    vec4 t = texture2DRect(edges, gl_TexCoord[0].st);
    float l = dot(t.rgb, vec3(0.299, 0.587, 0.114));
    vec2 p = gl_FragCoord.xy / outputSize.y;
    // The hue runs with the brightness, ripples outwards from the middle and
    // flows with time, so colour bands crawl along every contour.
    float hue = l * cycles + 0.6 * length(p - vec2(0.5 * outputSize.x / outputSize.y, 0.5)) - 0.25 * time;
    // The edges, soft from the small picture, shine out further and fainter
    // ones light up the more they glow. (Below 0.03 is a smooth gradient's
    // own steps, not an edge.)
    vec3 edgeLight = rainbow(hue) * min(4.0 * glow * max(t.a - 0.03, 0.0), 1.0);
    // Between the edges: the picture darkened, its colours turned the other way round the wheel.
    vec3 shifted = rainbow(hue + 0.5) * l;
    vec3 inside = picture * mix(t.rgb, shifted, 0.6);
    gl_FragColor = vec4(clamp(inside + 1.2 * edgeLight, 0.0, 1.0), 1.0);
}
