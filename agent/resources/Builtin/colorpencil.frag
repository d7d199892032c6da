#version 120
#extension GL_ARB_texture_rectangle : enable
// Colour pencil: hatched strokes in the picture's colours on paper, with pencilled outlines.
uniform sampler2DRect tones;  // colorpencil-tones.frag's: colour, and edge strength in alpha
uniform vec2 outputSize;
uniform float spacing;   // between strokes, pixels of a 720-line picture
uniform float pressure;  // 0 to 1: light to heavy strokes
uniform float outline;   // 0 to 1: how strongly edges are drawn

float hash(vec2 p) {
    p = fract(p * vec2(0.1379, 0.2113) + vec2(0.318, 0.647));
    p += dot(p, p.yx + 23.17);
    return fract(p.x * p.y * 37.71);
}

// How much of a stroke covers point p, in a hatch of strokes along `along`
// `size` apart, broken into dashes; a dash is drawn when its own random
// number is below the density.
float hatch(vec2 p, vec2 along, float size, float density, float seed) {
    float across = dot(p, vec2(-along.y, along.x)) / size;
    float line = floor(across);
    float u = dot(p, along) / (14.0 * size) + hash(vec2(line, seed));
    float dash = floor(u);
    float drawn = step(hash(vec2(line + seed, dash)), density);
    // Strokes taper at their ends, with an edge about a pixel soft.
    float t = fract(u);
    float width = 0.38 * min(6.0 * t * (1.0 - t), 1.0);
    return drawn * clamp((width - abs(fract(across) - 0.5)) * size * 0.8 + 0.5, 0.0, 1.0);
}

void main() {
    vec4 t = texture2DRect(tones, gl_TexCoord[0].st);
    vec2 p = gl_FragCoord.xy;
    float size = max(spacing * outputSize.y / 720.0, 1.0);
    float l = dot(t.rgb, vec3(0.299, 0.587, 0.114));
    float saturation = max(t.r, max(t.g, t.b)) - min(t.r, min(t.g, t.b));
    // Dark or colourful places get more strokes; the darkest a second hatch across.
    float density = clamp((1.05 - l + 0.4 * saturation) * (0.4 + pressure), 0.0, 1.0);
    vec3 pencil = clamp(mix(vec3(l), t.rgb, 1.5) * (1.1 - 0.4 * pressure), 0.0, 1.0);

    vec3 paper = vec3(0.98, 0.96, 0.91);
    vec3 c = paper * mix(vec3(1.0), pencil, hatch(p, vec2(0.8, 0.6), size, density, 1.0));
    c *= mix(vec3(1.0), pencil, hatch(p, vec2(0.2, -0.98), size, density - 0.55, 7.0));
    float line = smoothstep(0.1, 0.4, t.a * 2.0 * outline);
    gl_FragColor = vec4(c * (1.0 - 0.75 * line), 1.0);
}
