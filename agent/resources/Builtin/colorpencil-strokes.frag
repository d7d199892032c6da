#version 120
#extension GL_ARB_texture_rectangle : enable
// Colour pencil, the strokes: where the two hatches lie, which depends only on
// the pixel and the spacing, so it is drawn once and not every frame. For each
// hatch, the random number a dash must stay under to be drawn (red, blue) and
// how much of the pixel its stroke covers (green, alpha).
uniform vec2 outputSize;
uniform float spacing;  // between strokes, pixels of a 720-line picture

float hash(vec2 p) {
    p = fract(p * vec2(0.1379, 0.2113) + vec2(0.318, 0.647));
    p += dot(p, p.yx + 23.17);
    return fract(p.x * p.y * 37.71);
}

// A hatch of strokes along `along`, `size` apart, broken into dashes, each
// with a random number of its own; strokes taper at their ends, with an edge
// about a pixel soft.
vec2 hatch(vec2 p, vec2 along, float size, float seed) {
    float across = dot(p, vec2(-along.y, along.x)) / size;
    float line = floor(across);
    float u = dot(p, along) / (14.0 * size) + hash(vec2(line, seed));
    float t = fract(u);
    float width = 0.38 * min(6.0 * t * (1.0 - t), 1.0);
    return vec2(hash(vec2(line + seed, floor(u))),
                clamp((width - abs(fract(across) - 0.5)) * size * 0.8 + 0.5, 0.0, 1.0));
}

void main() {
    vec2 p = gl_FragCoord.xy;
    float size = max(spacing * outputSize.y / 720.0, 1.0);
    gl_FragColor = vec4(hatch(p, vec2(0.8, 0.6), size, 1.0), hatch(p, vec2(0.2, -0.98), size, 7.0));
}
