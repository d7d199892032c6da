#version 120
#extension GL_ARB_texture_rectangle : enable
// Concert: the picture in a dark room, lit by three coloured stage lights that sweep from above.
uniform sampler2DRect inputImage;
uniform vec2 outputSize;
uniform float inputBeamWidth;  // 0.05 to 0.5: how fast a beam widens, across for each step down
uniform float inputAmbient;    // 0 to 1: the light in the room besides the beams
uniform float lean1, lean2, lean3;  // the beams' lean, across for each step down

// How much of a beam from source, leaning `lean` across for each step down, falls on the point.
float beam(vec2 point, vec2 source, float lean) {
    float depth = source.y - point.y;
    float off = abs(point.x - source.x - lean * depth) / (depth * inputBeamWidth);
    return 1.0 - smoothstep(0.5, 1.0, off);
}

void main() {
    vec2 at = gl_TexCoord[0].st;
    vec4 p = texture2DRect(inputImage, at);
    vec3 c = p.rgb / max(p.a, 1.0 / 255.0);
    // In picture heights from the bottom-left corner (the output's own
    // pixels, which are upright whichever way the input is stored); the
    // lights hang just above the top edge.
    vec2 point = gl_FragCoord.xy / outputSize.y;
    float width = outputSize.x / outputSize.y;
    vec3 light = vec3(1.0, 0.15, 0.5) * beam(point, vec2(0.2 * width, 1.1), lean1) +
                 vec3(0.15, 0.45, 1.0) * beam(point, vec2(0.5 * width, 1.15), lean2) +
                 vec3(1.0, 0.8, 0.1) * beam(point, vec2(0.8 * width, 1.1), lean3);
    // The picture lit by the room and the beams; the beams also show in the haze.
    c = c * (inputAmbient + 1.5 * light) + 0.12 * light;
    gl_FragColor = vec4(clamp(c, 0.0, 1.0) * p.a, p.a);
}
