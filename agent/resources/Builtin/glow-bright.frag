#version 120
#extension GL_ARB_texture_rectangle : enable
// Glow, first pass: the parts of the picture brighter than the threshold, at a quarter of its size (4 x 4 means).
uniform sampler2DRect inputImage;
uniform float inputThreshold;  // 0 to 1: the brightness from which a part glows

void main() {
    vec2 at = gl_TexCoord[0].st;
    vec4 sum = texture2DRect(inputImage, at + vec2(-1.0, -1.0)) + texture2DRect(inputImage, at + vec2(1.0, -1.0)) +
               texture2DRect(inputImage, at + vec2(-1.0, 1.0)) + texture2DRect(inputImage, at + vec2(1.0, 1.0));
    vec3 c = sum.rgb * 0.25;
    float l = dot(c, vec3(0.2126, 0.7152, 0.0722));
    // Above the threshold the colour comes in smoothly, so the glow has no hard rim.
    float keep = smoothstep(inputThreshold, inputThreshold + 0.25, l);
    gl_FragColor = vec4(c * keep, 1.0);
}
